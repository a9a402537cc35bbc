#include "lookup/orth_reader.hpp"

#include "mobi_bytes.hpp"

#include <tuple>

namespace flintmoor::lookup {

using mobi::bytes::get_u32;

std::optional<std::vector<RecordSpan>> read_record_spans(std::string_view data) {
    if (data.size() < 78) return std::nullopt;
    const std::size_t n = mobi::bytes::get_u16(data, 76);
    std::vector<RecordSpan> spans;
    spans.reserve(n);
    if (n == 0) return spans;
    if (78 + 8 * n > data.size()) return std::nullopt;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t start = get_u32(data, 78 + 8 * i);
        const std::size_t end = i + 1 < n ? get_u32(data, 78 + 8 * (i + 1)) : data.size();
        if (start > end || start > data.size() || end > data.size()) return std::nullopt;
        spans.push_back({start, end});
    }
    return spans;
}

OrthIndexLocation read_orth_index(std::string_view data) {
    const auto spans = read_record_spans(data);
    if (!spans || spans->empty()) return {};
    auto record = [&](std::size_t i) { return data.substr((*spans)[i].start, (*spans)[i].end - (*spans)[i].start); };

    std::optional<std::uint32_t> named;
    if (const auto r0 = record(0); r0.size() >= 44 && get_u32(r0, 40) != 0xFFFFFFFF) named = get_u32(r0, 40);

    auto indx_head = [&](std::string_view r, std::size_t min) {
        return r.size() >= min && r.substr(0, 4) == "INDX" && get_u32(r, 8) == 0 && get_u32(r, 12) == 0;
    };
    std::vector<std::uint32_t> candidates;
    for (std::size_t i = 0; i < spans->size(); ++i) {
        const auto r = record(i);
        if (!indx_head(r, 16)) continue;
        const std::size_t h = get_u32(r, 4);
        if (h <= 192 || h > r.size()) continue;
        bool printable = true;
        for (std::size_t k = 192; k < h; ++k) {
            const auto c = static_cast<unsigned char>(r[k]);
            if (c < 33 || c > 126) {
                printable = false;
                break;
            }
        }
        if (printable) candidates.push_back(static_cast<std::uint32_t>(i));
    }
    if (candidates.empty()) {
        for (std::size_t i = 0; i < spans->size(); ++i) {
            const auto r = record(i);
            if (!indx_head(r, 32)) continue;
            const auto encoding = get_u32(r, 28);
            if (encoding == 65002 || (encoding == 1252 && named)) candidates.push_back(static_cast<std::uint32_t>(i));
        }
    }
    if (candidates.empty()) return {};
    if (named)
        for (auto c : candidates)
            if (c == *named) return {true, c};
    auto rank = [&](std::uint32_t i) {
        const auto r = record(i);
        const bool is_default = r.size() >= 199 && get_u32(r, 4) == 199 && r.substr(192, 7) == "default";
        const std::uint32_t entries = r.size() >= 40 ? get_u32(r, 36) : 0;
        return std::make_tuple(is_default, entries);
    };
    std::uint32_t best = candidates.front();
    for (auto c : candidates)
        if (rank(c) > rank(best)) best = c;
    return {true, best};
}

}  // namespace flintmoor::lookup
