#include "LibraryFS/Covers/CoverScaling.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tomery::libraryfs::cover {

namespace {

// Each target index's span of source indices and their shares, which add up to one.
struct Taps {
    std::vector<std::int32_t> first, last;
    std::vector<double> weights;  // `width` per target index, zero past its span
    int width = 1;
};

Taps taps(int from, int to) {
    const double ratio = static_cast<double>(from) / to;
    constexpr double slack = 1e-9;  // what rounding leaves of a neighbour's share is no share
    Taps t;
    t.first.resize(static_cast<std::size_t>(to));
    t.last.resize(static_cast<std::size_t>(to));
    for (int i = 0; i < to; ++i) {
        const auto at = static_cast<std::size_t>(i);
        t.first[at] = std::clamp(static_cast<int>(std::floor(i * ratio + slack)), 0, from - 1);
        t.last[at] = std::clamp(static_cast<int>(std::ceil((i + 1) * ratio - slack)) - 1, t.first[at], from - 1);
        t.width = std::max(t.width, t.last[at] - t.first[at] + 1);
    }
    t.weights.assign(static_cast<std::size_t>(to) * t.width, 0.0);
    for (int i = 0; i < to; ++i) {
        const auto at = static_cast<std::size_t>(i);
        const double begin = i * ratio, end = (i + 1) * ratio;
        // Spans near the end start earlier, with leading zero shares, so that every tap lies inside the source.
        const int start = std::min(t.first[at], from - t.width);
        double* w = t.weights.data() + at * t.width;
        for (int j = t.first[at]; j <= t.last[at]; ++j)
            w[j - start] = std::max(0.0, std::min(end, j + 1.0) - std::max(begin, static_cast<double>(j))) / ratio;
        t.first[at] = start;
    }
    return t;
}

// Where target pixel `x`'s shares begin: pixels go in pairs, each tap's shares of the pair side by side, four times
// over each (eight floats a tap), so that a pair's shares of one tap are one load.
inline std::size_t sharesAt(int x, int taps) { return static_cast<std::size_t>(x >> 1) * taps * 8 + (x & 1) * 4; }
inline const float* sharesOf(const float* weights, int x, int taps) { return weights + sharesAt(x, taps); }

#if defined(__SSE2__)
// Target pixel `x` of `count` from its channels' sums (rounding included), capped at `top`, as three bytes. Four
// bytes are written at a time, the fourth the next pixel's first, written over next; the last pixel's are three.
inline void storeRGB(__m128 sum, __m128 top, int x, int count, unsigned char* out) {
    __m128i levels = _mm_cvttps_epi32(_mm_min_ps(sum, top));
    levels = _mm_packus_epi16(_mm_packs_epi32(levels, levels), levels);
    const int rgbx = _mm_cvtsi128_si32(levels);
    if (x + 1 < count) {
        std::memcpy(out + 3 * x, &rgbx, 4);
    } else {
        unsigned char last[4];
        std::memcpy(last, &rgbx, 4);
        std::memcpy(out + 3 * x, last, 3);
    }
}
#endif

// One row shrunk across: each target pixel the weighted sum of `Width` source pixels of four floats. Each share
// comes four times over, one for each channel.
template <int Width>
void across(const float* row, const std::int32_t* firsts, const float* weights, int count, int width,
            unsigned char* out) {
    const int taps = Width > 0 ? Width : width;
#if defined(__SSE2__)
    const __m128 half = _mm_set1_ps(0.5f), top = _mm_set1_ps(255.0f);  // rounding to the nearest level, the top
    for (int x = 0; x < count; ++x) {
        const float* p = row + static_cast<std::size_t>(firsts[x]) * 3;
        const float* w = sharesOf(weights, x, taps);
        __m128 sum = half;
        for (int k = 0; k < taps; ++k)
            sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(p + 3 * k), _mm_load_ps(w + 8 * k)));
        storeRGB(sum, top, x, count, out);
    }
#else
    using Pixel = float __attribute__((vector_size(16)));
    using Levels = std::int32_t __attribute__((vector_size(16)));
    for (int x = 0; x < count; ++x) {
        const float* p = row + static_cast<std::size_t>(firsts[x]) * 3;
        const float* w = sharesOf(weights, x, taps);
        Pixel sum = {0.5f, 0.5f, 0.5f, 0.5f};  // rounds to the nearest level below
        for (int k = 0; k < taps; ++k) {
            Pixel pixel;
            std::memcpy(&pixel, p + 3 * k, sizeof pixel);
            sum += pixel * w[8 * k];
        }
        sum = sum < 255.0f ? sum : 255.0f;
        const Levels levels = __builtin_convertvector(sum, Levels);
        for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<unsigned char>(levels[c]);
    }
#endif
}

// A source row's share added to a target row's sums (16-bit: they wrap only past a whole row's 256 shares).
void addShare(std::uint16_t* __restrict sums, const unsigned char* __restrict in, std::uint16_t weight,
              std::size_t count) {
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i w = _mm_set1_epi16(static_cast<short>(weight)), zero = _mm_setzero_si128();
    for (; i + 16 <= count; i += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        auto* low = reinterpret_cast<__m128i*>(sums + i);
        auto* high = reinterpret_cast<__m128i*>(sums + i + 8);
        _mm_storeu_si128(low, _mm_add_epi16(_mm_loadu_si128(low), _mm_mullo_epi16(_mm_unpacklo_epi8(bytes, zero), w)));
        _mm_storeu_si128(high,
                         _mm_add_epi16(_mm_loadu_si128(high), _mm_mullo_epi16(_mm_unpackhi_epi8(bytes, zero), w)));
    }
#endif
    for (; i < count; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + weight * in[i]);
}

#if defined(__x86_64__)
// The same steps with twice the width, on processors that have AVX2 (most of this decade's): the same arithmetic
// in the same order, so the same pixels.
__attribute__((target("avx2"))) void addShareAVX2(std::uint16_t* __restrict sums, const unsigned char* __restrict in,
                                                  std::uint16_t weight, std::size_t count) {
    std::size_t i = 0;
    const __m256i w = _mm256_set1_epi16(static_cast<short>(weight));
    for (; i + 16 <= count; i += 16) {
        const __m256i levels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        auto* at = reinterpret_cast<__m256i*>(sums + i);
        _mm256_storeu_si256(at, _mm256_add_epi16(_mm256_loadu_si256(at), _mm256_mullo_epi16(levels, w)));
    }
    for (; i < count; ++i) sums[i] = static_cast<std::uint16_t>(sums[i] + weight * in[i]);
}

// Both target rows' shares of one source row at once, the source bytes read once.
__attribute__((target("avx2"))) void addSharesAVX2(std::uint16_t* __restrict first, std::uint16_t* __restrict second,
                                                   const unsigned char* __restrict in, std::uint16_t w0,
                                                   std::uint16_t w1, std::size_t count) {
    std::size_t i = 0;
    const __m256i a = _mm256_set1_epi16(static_cast<short>(w0)), b = _mm256_set1_epi16(static_cast<short>(w1));
    for (; i + 16 <= count; i += 16) {
        const __m256i levels = _mm256_cvtepu8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)));
        auto* one = reinterpret_cast<__m256i*>(first + i);
        auto* two = reinterpret_cast<__m256i*>(second + i);
        _mm256_storeu_si256(one, _mm256_add_epi16(_mm256_loadu_si256(one), _mm256_mullo_epi16(levels, a)));
        _mm256_storeu_si256(two, _mm256_add_epi16(_mm256_loadu_si256(two), _mm256_mullo_epi16(levels, b)));
    }
    for (; i < count; ++i) {
        first[i] = static_cast<std::uint16_t>(first[i] + w0 * in[i]);
        second[i] = static_cast<std::uint16_t>(second[i] + w1 * in[i]);
    }
}

// The sums down as floats, eight at a time.
__attribute__((target("avx2"))) void toLevelsAVX2(const std::uint16_t* __restrict sums, float* __restrict levels,
                                                  std::size_t count) {
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
        _mm256_storeu_ps(levels + i, _mm256_cvtepi32_ps(_mm256_cvtepu16_epi32(
                                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i)))));
    for (; i < count; ++i) levels[i] = sums[i];
}

// `across` for two target pixels at a time, one in each half of the register: each pixel's sum takes the same
// steps in the same order as on its own, so the same levels come out.
template <int Width>
__attribute__((target("avx2"))) void acrossAVX2(const float* row, const std::int32_t* firsts, const float* weights,
                                                int count, int width, unsigned char* out) {
    const int taps = Width > 0 ? Width : width;
    const __m256 half = _mm256_set1_ps(0.5f), top = _mm256_set1_ps(255.0f);
    int x = 0;
    for (; x + 1 < count; x += 2) {
        const float* p0 = row + static_cast<std::size_t>(firsts[x]) * 3;
        const float* p1 = row + static_cast<std::size_t>(firsts[x + 1]) * 3;
        const float* w = sharesOf(weights, x, taps);
        __m256 sum = half;
#pragma GCC unroll 8
        for (int k = 0; k < taps; ++k)
            sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_loadu2_m128(p1 + 3 * k, p0 + 3 * k),
                                                   _mm256_loadu_ps(w + 8 * k)));
        __m256i levels = _mm256_cvttps_epi32(_mm256_min_ps(sum, top));
        levels = _mm256_packus_epi16(_mm256_packs_epi32(levels, levels), levels);
        const int first = _mm256_cvtsi256_si32(levels);
        const int second = _mm_cvtsi128_si32(_mm256_extracti128_si256(levels, 1));
        std::memcpy(out + 3 * x, &first, 4);  // its fourth byte is the next pixel's first, written over next
        if (x + 2 < count) {
            std::memcpy(out + 3 * x + 3, &second, 4);
        } else {
            unsigned char last[4];
            std::memcpy(last, &second, 4);
            std::memcpy(out + 3 * x + 3, last, 3);
        }
    }
    if (x < count) {
        const float* p = row + static_cast<std::size_t>(firsts[x]) * 3;
        const float* w = sharesOf(weights, x, taps);
        __m128 sum = _mm_set1_ps(0.5f);
        for (int k = 0; k < taps; ++k) sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadu_ps(p + 3 * k), _mm_load_ps(w + 8 * k)));
        storeRGB(sum, _mm_set1_ps(255.0f), x, count, out);
    }
}

// Four RGBX pixels to four RGB ones a shuffle at a time.
__attribute__((target("ssse3"))) void packRGBShuffled(const unsigned char* rgbx, unsigned char* out, int width) {
    const __m128i order = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 6 <= width; x += 4)  // the sixteen bytes written lie inside the row; the last four are written over
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 3 * x),
                         _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(rgbx + 4 * x)), order));
    for (; x < width; ++x) std::memcpy(out + 3 * x, rgbx + 4 * x, 3);
}

const bool hasAVX2 = __builtin_cpu_supports("avx2");
const bool hasSSSE3 = __builtin_cpu_supports("ssse3");
#else
constexpr bool hasAVX2 = false;
#endif

}  // namespace

Size fittedSize(int width, int height, int maxSide) {
    if (std::max(width, height) <= maxSide) return {width, height};
    const double scale = static_cast<double>(maxSide) / std::max(width, height);
    if (width >= height) return {maxSide, std::max(1, static_cast<int>(std::lround(height * scale)))};
    return {std::max(1, static_cast<int>(std::lround(width * scale))), maxSide};
}

bool ImageRows::begin(Size size) {
    image_ = {size.width, size.height, {}};
    rows_ = 0;
    // Every byte is written as the rows come (or by `take`): no need to clear them first.
    const auto bytes = static_cast<std::size_t>(size.width) * size.height * 3;
    image_.rgb.resize_and_overwrite(bytes, [bytes](char*, std::size_t) { return bytes; });
    return true;
}

unsigned char* ImageRows::next() {
    return reinterpret_cast<unsigned char*>(image_.rgb.data()) + static_cast<std::size_t>(rows_) * image_.width * 3;
}

RGBImage ImageRows::take() {
    if (rows_ < image_.height) {  // rows never written are black, not what the memory held
        const auto done = static_cast<std::size_t>(rows_) * image_.width * 3;
        std::fill(image_.rgb.begin() + static_cast<std::ptrdiff_t>(done), image_.rgb.end(), '\0');
    }
    return std::move(image_);
}

RowShrinker::RowShrinker(Size from, Size to, RowSink& sink)
    : from_(from), to_(to), current_(static_cast<std::size_t>(from.width) * 3), next_(current_.size()),
      levels_(current_.size() + 1), sink_(sink) {
    // Down in whole 1/256 shares, so that a target row's sum of levels fits 16 bits; the largest share of each
    // row takes what rounding leaves, and the shares add up to exactly 256.
    const Taps down = taps(from.height, to.height);
    downFirst_ = down.first;
    downLast_ = down.last;
    downWidth_ = down.width;
    downWeights_.resize(down.weights.size());
    for (std::size_t i = 0; i < static_cast<std::size_t>(to.height); ++i) {
        std::uint16_t* w = downWeights_.data() + i * downWidth_;
        const double* share = down.weights.data() + i * downWidth_;
        int total = 0, largest = 0;
        for (int k = 0; k < downWidth_; ++k) {
            w[k] = static_cast<std::uint16_t>(std::lround(share[k] * 256));
            total += w[k];
            if (w[k] > w[largest]) largest = k;
        }
        w[largest] = static_cast<std::uint16_t>(w[largest] + 256 - total);
    }
    // Across in floats, the 1/256 of the sums down taken off.
    const Taps across = taps(from.width, to.width);
    acrossFirst_ = across.first;
    acrossWidth_ = across.width;
    acrossWeights_.assign(static_cast<std::size_t>((to.width + 1) / 2) * acrossWidth_ * 8, 0.0f);
    for (int x = 0; x < to.width; ++x)
        for (int k = 0; k < acrossWidth_; ++k)
            std::fill_n(acrossWeights_.data() + sharesAt(x, acrossWidth_) + 8 * k, 4,
                        static_cast<float>(across.weights[static_cast<std::size_t>(x) * acrossWidth_ + k] / 256));
}

void RowShrinker::addRGBX(const unsigned char* rgbx) {
    if (complete()) return;
    packed_.resize(static_cast<std::size_t>(from_.width) * 3);
#if defined(__x86_64__)
    if (hasSSSE3) {
        packRGBShuffled(rgbx, packed_.data(), from_.width);
    } else
#endif
        for (int x = 0; x < from_.width; ++x) std::memcpy(packed_.data() + 3 * x, rgbx + 4 * x, 3);
    add(packed_.data());
}

void RowShrinker::add(const unsigned char* rgb) {
    if (complete()) return;
    if (from_.width == to_.width && from_.height == to_.height) {
        // Kept at its size: the row goes on as it is.
        std::memcpy(sink_.next(), rgb, static_cast<std::size_t>(to_.width) * 3);
        sink_.done();
        rowsOut_ = ++rowsIn_;
        return;
    }
    // A source row falls into at most two target rows: the one being summed and the next.
    const int y = rowsIn_++;
    const auto weightIn = [&](int target) -> std::uint16_t {
        if (target >= to_.height) return 0;
        const int at = y - downFirst_[static_cast<std::size_t>(target)];
        return at < 0 || at >= downWidth_ ? 0 : downWeights_[static_cast<std::size_t>(target) * downWidth_ + at];
    };
    const std::uint16_t w0 = weightIn(rowsOut_), w1 = weightIn(rowsOut_ + 1);
    const std::size_t count = current_.size();
    const unsigned char* __restrict in = rgb;
#if defined(__x86_64__)
    const auto share = hasAVX2 ? addShareAVX2 : addShare;
#else
    const auto share = addShare;
#endif
#if defined(__x86_64__)
    if (hasAVX2 && w0 && w1)
        addSharesAVX2(current_.data(), next_.data(), in, w0, w1, count);
    else
#endif
    {
        if (w0) share(current_.data(), in, w0, count);
        if (w1) share(next_.data(), in, w1, count);
    }
    // A target row is done with the last source row that has a share in it.
    while (rowsOut_ < to_.height && y >= downLast_[static_cast<std::size_t>(rowsOut_)]) {
        emit();
        current_.swap(next_);
        std::fill(next_.begin(), next_.end(), 0);
        ++rowsOut_;
    }
}

void RowShrinker::emit() {
    const std::uint16_t* __restrict sums = current_.data();
    unsigned char* out = sink_.next();
    const auto* firsts = acrossFirst_.data();
    const auto* weights = acrossWeights_.data();
#if defined(__x86_64__)
    if (hasAVX2) {
        float* levels = levels_.data();
        toLevelsAVX2(sums, levels, current_.size());
        switch (acrossWidth_) {
        case 1: acrossAVX2<1>(levels, firsts, weights, to_.width, 1, out); break;
        case 2: acrossAVX2<2>(levels, firsts, weights, to_.width, 2, out); break;
        case 3: acrossAVX2<3>(levels, firsts, weights, to_.width, 3, out); break;
        case 4: acrossAVX2<4>(levels, firsts, weights, to_.width, 4, out); break;
        case 5: acrossAVX2<5>(levels, firsts, weights, to_.width, 5, out); break;
        default: acrossAVX2<0>(levels, firsts, weights, to_.width, acrossWidth_, out); break;
        }
        sink_.done();
        return;
    }
#endif
    float* __restrict levels = levels_.data();
    const std::size_t count = current_.size();
    std::size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (; i + 8 <= count; i += 8) {
        const __m128i eight = _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + i));
        _mm_storeu_ps(levels + i, _mm_cvtepi32_ps(_mm_unpacklo_epi16(eight, zero)));
        _mm_storeu_ps(levels + i + 4, _mm_cvtepi32_ps(_mm_unpackhi_epi16(eight, zero)));
    }
#endif
    for (; i < count; ++i) levels[i] = sums[i];
    switch (acrossWidth_) {
    case 1: across<1>(levels, firsts, weights, to_.width, 1, out); break;
    case 2: across<2>(levels, firsts, weights, to_.width, 2, out); break;
    case 3: across<3>(levels, firsts, weights, to_.width, 3, out); break;
    case 4: across<4>(levels, firsts, weights, to_.width, 4, out); break;
    case 5: across<5>(levels, firsts, weights, to_.width, 5, out); break;
    default: across<0>(levels, firsts, weights, to_.width, acrossWidth_, out); break;
    }
    sink_.done();
}

}  // namespace tomery::libraryfs::cover
