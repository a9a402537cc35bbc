#include "LibraryFS/Covers/CoverScaling.hpp"

#include <algorithm>
#include <cmath>

namespace tomery::libraryfs::cover {

namespace {

constexpr int weightBits = 14;
constexpr std::int32_t one = 1 << weightBits;
// Rows summed down are kept in 1/256 of a level: the weights' 14 bits less 8.
constexpr int narrowShift = weightBits - 8;
// The sums across are in 1/256 × 1/2^14 of a level.
constexpr int sumShift = weightBits + 8;

}  // namespace

Size fittedSize(int width, int height, int maxSide) {
    if (std::max(width, height) <= maxSide) return {width, height};
    const double scale = static_cast<double>(maxSide) / std::max(width, height);
    if (width >= height) return {maxSide, std::max(1, static_cast<int>(std::lround(height * scale)))};
    return {std::max(1, static_cast<int>(std::lround(width * scale))), maxSide};
}

RowShrinker::Taps RowShrinker::taps(int from, int to) {
    const double ratio = static_cast<double>(from) / to;
    constexpr double slack = 1e-9;  // what rounding leaves of a neighbour's share is no share
    std::vector<int> firsts(static_cast<std::size_t>(to)), lasts(static_cast<std::size_t>(to));
    int width = 1;
    for (int i = 0; i < to; ++i) {
        const double begin = i * ratio, end = (i + 1) * ratio;
        firsts[static_cast<std::size_t>(i)] = std::clamp(static_cast<int>(std::floor(begin + slack)), 0, from - 1);
        lasts[static_cast<std::size_t>(i)] =
            std::clamp(static_cast<int>(std::ceil(end - slack)) - 1, firsts[static_cast<std::size_t>(i)], from - 1);
        width = std::max(width, lasts[static_cast<std::size_t>(i)] - firsts[static_cast<std::size_t>(i)] + 1);
    }
    Taps t;
    t.width = width;
    t.first.resize(static_cast<std::size_t>(to));
    t.last.resize(static_cast<std::size_t>(to));
    t.weights.assign(static_cast<std::size_t>(to) * width, 0);
    for (int i = 0; i < to; ++i) {
        const double begin = i * ratio, end = (i + 1) * ratio;
        const int first = firsts[static_cast<std::size_t>(i)], last = lasts[static_cast<std::size_t>(i)];
        // Spans near the end start earlier, with leading zero weights, so that every tap lies inside the source.
        const int start = std::min(first, from - width);
        std::int32_t* w = t.weights.data() + static_cast<std::size_t>(i) * width;
        std::int32_t total = 0;
        int largest = first - start;
        for (int j = first; j <= last; ++j) {
            const double covered = std::min(end, j + 1.0) - std::max(begin, static_cast<double>(j));
            const auto weight = static_cast<std::int32_t>(std::lround(std::max(0.0, covered) / ratio * one));
            w[j - start] = weight;
            total += weight;
            if (weight > w[largest]) largest = j - start;
        }
        w[largest] += one - total;  // the shares add up to exactly one
        t.first[static_cast<std::size_t>(i)] = start;
        t.last[static_cast<std::size_t>(i)] = last;
    }
    return t;
}

RowShrinker::RowShrinker(Size from, Size to)
    : from_(from), to_(to), across_(taps(from.width, to.width)), down_(taps(from.height, to.height)),
      narrow_(static_cast<std::size_t>(from.width) * 3), current_(narrow_.size()), next_(narrow_.size()),
      image_{to.width, to.height, std::string(static_cast<std::size_t>(to.width) * to.height * 3, '\0')} {}

namespace {

// One row shrunk across: every target pixel the weighted sum of `Width` source pixels (levels in 1/256).
template <int Width>
void across(const std::uint16_t* __restrict row, const std::int32_t* __restrict firsts,
            const std::int32_t* __restrict weights, int count, int width, unsigned char* __restrict out) {
    const int taps = Width > 0 ? Width : width;
    constexpr std::int32_t half = 1 << (sumShift - 1);
    for (int x = 0; x < count; ++x) {
        const std::uint16_t* __restrict p = row + static_cast<std::size_t>(firsts[x]) * 3;
        const std::int32_t* __restrict w = weights + static_cast<std::size_t>(x) * taps;
        std::int32_t r = half, g = half, b = half;
        for (int k = 0; k < taps; ++k) {
            r += w[k] * p[3 * k];
            g += w[k] * p[3 * k + 1];
            b += w[k] * p[3 * k + 2];
        }
        out[3 * x] = static_cast<unsigned char>(std::min(r >> sumShift, 255));
        out[3 * x + 1] = static_cast<unsigned char>(std::min(g >> sumShift, 255));
        out[3 * x + 2] = static_cast<unsigned char>(std::min(b >> sumShift, 255));
    }
}

}  // namespace

void RowShrinker::add(const unsigned char* row) {
    if (complete()) return;
    // Down first, into whole-width sums: a source row falls into at most two target rows, the one being summed and
    // the next.
    const int y = rowsIn_++;
    const auto weightIn = [&](int target) -> std::int32_t {
        if (target >= to_.height) return 0;
        const int at = y - down_.first[static_cast<std::size_t>(target)];
        return at < 0 || at >= down_.width ? 0 : down_.weights[static_cast<std::size_t>(target) * down_.width + at];
    };
    const std::int32_t w0 = weightIn(rowsOut_), w1 = weightIn(rowsOut_ + 1);
    const std::size_t count = narrow_.size();
    const unsigned char* __restrict in = row;
    if (w0) {
        std::int32_t* __restrict current = current_.data();
        for (std::size_t i = 0; i < count; ++i) current[i] += w0 * in[i];
    }
    if (w1) {
        std::int32_t* __restrict next = next_.data();
        for (std::size_t i = 0; i < count; ++i) next[i] += w1 * in[i];
    }

    // A target row is done with the last source row that has a share in it.
    while (rowsOut_ < to_.height && y >= down_.last[static_cast<std::size_t>(rowsOut_)]) {
        emit(current_);
        current_.swap(next_);
        std::fill(next_.begin(), next_.end(), 0);
        ++rowsOut_;
    }
}

void RowShrinker::emit(const std::vector<std::int32_t>& sums) {
    std::uint16_t* __restrict levels = narrow_.data();
    const std::int32_t* __restrict in = sums.data();
    const std::size_t count = sums.size();
    constexpr std::int32_t half = 1 << (narrowShift - 1);
    for (std::size_t i = 0; i < count; ++i) levels[i] = static_cast<std::uint16_t>((in[i] + half) >> narrowShift);
    unsigned char* out =
        reinterpret_cast<unsigned char*>(image_.rgb.data()) + static_cast<std::size_t>(rowsOut_) * to_.width * 3;
    const auto* firsts = across_.first.data();
    const auto* weights = across_.weights.data();
    switch (across_.width) {
    case 1: across<1>(levels, firsts, weights, to_.width, 1, out); break;
    case 2: across<2>(levels, firsts, weights, to_.width, 2, out); break;
    case 3: across<3>(levels, firsts, weights, to_.width, 3, out); break;
    case 4: across<4>(levels, firsts, weights, to_.width, 4, out); break;
    default: across<0>(levels, firsts, weights, to_.width, across_.width, out); break;
    }
}

RGBImage RowShrinker::take() { return std::move(image_); }

}  // namespace tomery::libraryfs::cover
