#pragma once
// What the publishing-rule checks read of a loaded package, with the file caches of one validation run.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markup/css.hpp"
#include "kdp_rules.hpp"
#include "epub/opf.hpp"

namespace flintmoor::checks {

// The package's manifest and spine, as the package reader gives them.
using ManifestItem = opf::ManifestItem;
using Itemref = opf::Itemref;
using SpineEntry = opf::SpineEntry;

struct Book {
    Book() = default;
    // Copies the package facts, not the caches of a run.
    Book(const Book& other);
    Book& operator=(const Book& other);
    Book(Book&&) = default;
    Book& operator=(Book&&) = default;

    std::filesystem::path opf_path;
    std::filesystem::path base_dir;
    std::string package_version;
    kdp_rules::BookKind kind = kdp_rules::BookKind::Reflowable;
    std::string title;
    std::string language = "en";
    std::vector<ManifestItem> manifest_items;  // document order, duplicates included
    std::vector<Itemref> itemrefs;
    std::vector<SpineEntry> spine;
    std::string dictionary_in_language;
    std::string dictionary_out_language;
    std::string default_lookup_index = "default";
    std::vector<std::string> dc_types;
    bool fixed_layout = false;
    std::optional<std::string> original_resolution;
    std::optional<std::string> cover_href;  // the declared cover image, as written

    // The manifest as a table by id: one item per id (the last one written wins), in order of first appearance.
    const std::vector<ManifestItem>& manifest() const;

    // base_dir joined with a relative path when the result stays inside the package directory (also after
    // percent-decoding, normalising and resolving symbolic links); nothing otherwise.
    std::optional<std::filesystem::path> resolve(std::string_view href) const;

    // Whole bytes of a regular file inside the package; nothing when it is outside, special, too large or unreadable.
    std::optional<std::string> read_bytes(std::string_view href) const;

    // The file as UTF-8 text, read once per run; nothing when it cannot be read or is not valid UTF-8.
    const std::optional<std::string>& read_text(std::string_view href) const;

    // The facts of a stylesheet, computed once per run; nullptr when its text cannot be read.
    const css::CssFacts* css_facts(std::string_view href) const;

    // The OPF file's name for findings: its last component, or "content.opf".
    std::string opf_name() const;

    // The OPF file's bytes (read once).
    const std::optional<std::string>& opf_bytes() const;

private:
    mutable std::optional<std::vector<ManifestItem>> manifest_;
    mutable std::map<std::string, std::optional<std::string>, std::less<>> texts_;
    mutable std::map<std::string, std::unique_ptr<css::CssFacts>, std::less<>> css_;
    mutable std::optional<std::optional<std::string>> opf_bytes_;
    mutable std::optional<std::filesystem::path> canonical_base_;
};

// Largest file the checks read whole.
inline constexpr std::uintmax_t MAX_READ_BYTES = 256ull * 1024 * 1024;

// Whole bytes of a regular file of at most MAX_READ_BYTES; nothing otherwise.
std::optional<std::string> read_regular_file(const std::filesystem::path& path);

}  // namespace flintmoor::checks
