#pragma once
// The strings a dictionary's orthographic index lists: headwords, inflected forms and spelling aliases, each
// with its index label, in the order the index must keep; and the ORDT tables the labels are coded through.
#include "dict/dict_layout.hpp"
#include "dict/dict_messages.hpp"
#include "lookup/lookup_target.hpp"
#include "epub/opf.hpp"
#include "mobi/ordt.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

struct LookupTerm {
    std::string text;
    std::string label;  // at most 254 bytes
    LookupTarget target;
};

struct LookupTermSet {
    std::vector<LookupTerm> terms;  // index order
    std::optional<ordt::OrdtTables> tables;
};

struct LookupTermOptions {
    bool headwords_only = false;
    std::string language;  // the dictionary's input language tag, as written
    bool strict_accents = false;
    bool fold_accents = false;
};

LookupTermSet build_lookup_terms(std::span<const opf::DictEntry> entries, std::span<const EntryPosition> positions,
                                 const LookupTermOptions& options, const MessageSink& messages);

// ---- pieces, exposed for the index writer and tests ----

enum class TableKind { None, Ukrainian, Compact, Strict };

// The primary language (low byte of the Windows id) of a tag, if it gives one.
std::optional<std::uint8_t> primary_language(std::string_view tag);
// ja zh ko ar fa ur ps ug sd ckb, by the tag's primary subtag.
bool is_cjk_rtl_language(std::string_view tag);
// Which ORDT tables a dictionary gets (see build_lookup_terms).
TableKind choose_tables(std::span<const opf::DictEntry> entries, std::string_view language, bool strict_accents,
                        bool fold_accents);

// Tables over the given term texts (UTF-8), in the given order.
ordt::OrdtTables ukrainian_tables();
ordt::OrdtTables compact_tables(std::span<const std::string> terms);
ordt::OrdtTables strict_tables(std::span<const std::string> terms);

// The label of a term: plain UTF-16 big-endian without tables (or with plain labels), else coded through them.
std::string encode_label(std::string_view term, const ordt::OrdtTables* tables);

// The term text with U+0300 and U+0301 removed.
std::string strip_stress_marks(std::string_view text);
// Full Unicode lower-case mapping, final sigma included.
std::string unicode_lower(std::string_view text);

}  // namespace flintmoor::mobi
