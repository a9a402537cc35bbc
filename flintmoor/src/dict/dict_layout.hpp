#pragma once
// The final layout of a dictionary text: guide reference, padding at record seams, entry positions,
// cross-references, navigation records and the tag-balance check over the text records.
#include "cross_reference.hpp"
#include "dict/dict_messages.hpp"
#include "mobi/mobi.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace flintmoor::mobi {

inline constexpr std::size_t kTextRecordSize = 4096;

struct EntryPosition {
    std::uint64_t start = 0;
    std::uint64_t length = 0;  // (0, 0): not located
    bool operator==(const EntryPosition&) const = default;
};

struct NcxRecord {
    std::string label;
    std::uint64_t start = 0;
    std::uint64_t length = 0;
    std::uint64_t depth = 0;
    bool operator==(const NcxRecord&) const = default;
};

// A navigation entry as far as the layout needs it; entry k owns the anchor ncx_anchor(k).
struct NavigationLabel {
    std::string label;
    std::uint64_t depth = 0;
};

// (id, byte offset of the '<' of its element) for every id of a piece of markup, in document order.
using AnchorCollector = std::function<std::vector<std::pair<std::string, std::size_t>>(std::string_view)>;

// `<a id="_flintmoor_ncx_{K}"></a>` with k in upper-case hexadecimal.
std::string ncx_anchor(std::uint64_t k);

// The guide reference is placed in two steps: `fill_guide_reference` before the image references are rewritten
// and the seams padded (its number written as ten zeros), `finalize_guide_reference` once the text is final.
std::string fill_guide_reference(std::string_view text);
void finalize_guide_reference(std::string& text);

// Copies the text so that no 4096-byte record ends inside a tag or a character, padding with spaces.
std::string pad_record_boundaries(std::string_view text);

struct LocateOptions {
    bool strict_entries = false;  // unlocated entries fail the build
};
// FLINTMOOR_STRICT_ENTRIES is "1", "true" or "TRUE".
bool strict_entries_from_env();

// One position per entry (headword, lead-in and prefix lists of equal length), or the strict-mode error.
std::expected<std::vector<EntryPosition>, std::string> locate_entries(std::string_view text,
                                                                      std::span<const std::string> headwords,
                                                                      std::span<const std::string> lead_ins,
                                                                      std::span<const std::string> prefixes,
                                                                      const LocateOptions& options,
                                                                      const MessageSink& messages);

// Entries as the cross-reference step needs them.
struct EntryRef {
    std::string_view headword;
    std::string_view html;  // the entry HTML as written (for its idx:entry id)
};
std::string resolve_cross_references(std::string text, std::span<const EntryRef> entries,
                                     std::span<const EntryPosition> positions,
                                     std::span<const std::uint64_t> entry_documents,
                                     std::span<const CrossReference> references,
                                     const AnchorCollector& collect_anchor_ids, const MessageSink& messages);

std::vector<NcxRecord> collect_ncx_records(std::string_view text, std::span<const NavigationLabel> navigation,
                                           const MessageSink& messages);

std::vector<std::string> check_record_tag_balance(std::string_view text);

// Helpers
std::optional<std::size_t> find_spaced(std::string_view text, std::string_view needle, std::size_t start);
std::optional<std::pair<std::size_t, std::size_t>> find_headword_block(std::string_view text,
                                                                       std::string_view escaped_headword,
                                                                       std::size_t start);
bool is_entry_start(std::string_view text, std::size_t offset);
// The id (else name) attribute of the entry's <idx:entry> start tag.
std::optional<std::string> idx_entry_id(std::string_view entry_html);

}  // namespace flintmoor::mobi
