#pragma once
// What an index entry of a dictionary points at, and the term table that maps term texts to it.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace flintmoor {

struct LookupTarget {
    std::uint64_t start = 0;        // entry start in the built text
    std::uint64_t length = 0;       // entry length
    std::uint64_t entry_index = 0;  // position of the entry in the parsed entry list
    bool operator==(const LookupTarget&) const = default;
};

struct TermHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept { return std::hash<std::string_view>{}(text); }
};

// Term text (exact bytes) -> target; lookups by string_view need no copy.
using TermMap = std::unordered_map<std::string, LookupTarget, TermHash, std::equal_to<>>;

}  // namespace flintmoor
