#pragma once
// The one HTML text of a Kindle dictionary: head styles, copied bodies, rendered entries with their lead-ins and
// the anchors the navigation points to, wrapped into a single document.
#include "cross_reference.hpp"
#include "dict/dict_css.hpp"
#include "dict/dict_messages.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

struct DictionaryHtml {
    std::string text;
    std::vector<std::string> entry_prefixes;       // first bytes (at most 48) of every rendered entry
    std::vector<CrossReference> cross_references;  // bodies' first, then entries', in order
    std::vector<std::string> lead_ins;             // normalised lead-ins as placed in the text
};

struct DictionaryEntryInput {
    std::string_view headword;
    std::string_view html;  // the entry's markup as written, from its <idx:entry start tag
};

struct DocumentTail {
    std::string text;
    std::uint64_t document = 0;
};

struct NcxTarget {
    std::string path;                     // document path relative to the package directory
    std::optional<std::string> fragment;  // the part after '#'
};

struct DictionaryHtmlInput {
    std::filesystem::path base_dir;  // the package directory
    std::filesystem::path root_dir;  // no stylesheet outside it is read (base_dir when empty)
    // The content documents that could be read, in spine order (a document's index is its position), and their
    // hrefs relative to the package directory.
    std::span<const std::string> documents;
    std::span<const std::string> document_hrefs;
    std::span<const DictionaryEntryInput> entries;
    std::span<const std::uint64_t> entry_documents;
    std::span<const std::string> lead_ins;
    std::span<const DocumentTail> tails;
    std::set<std::uint64_t> entry_document_set;
    std::span<const NcxTarget> ncx_targets;
    bool kindle_limits = false;
};

DictionaryHtml prepare_dictionary_html(const DictionaryHtmlInput& input, const MessageSink& messages);

// Inserts `<a id="_flintmoor_ncx_{N}"></a>` at the offset when it is a character boundary within the text.
void insert_ncx_anchor(std::string& text, std::size_t offset, std::uint64_t n);
std::string strip_leading_separators(std::string_view text);
// Rules of the head styles whose selector holds "\:" moved behind the others (see prepare_dictionary_html).
std::string reorder_escaped_colon_rules(std::string_view head_styles);

}  // namespace flintmoor::mobi
