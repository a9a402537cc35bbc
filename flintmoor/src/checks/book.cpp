/*
 * Serves a package's files and manifest table to the checks and keeps what it has worked out. A
 * read by href goes from css_facts through read_text and read_bytes to resolve, which turns away a
 * path outside the package folder before read_regular_file opens it. The caches are filled inside
 * const methods without a lock, so one Book must not be shared between threads. manifest_items and
 * base_dir have to be final before their first use, because the table and the canonical base are
 * not rebuilt.
 */
#include "checks/book.hpp"

#include <fstream>
#include <system_error>
#include <unordered_map>

#include "epub/links.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace fs = std::filesystem;

namespace {

// True when the "/"-separated path climbs above its start.
bool climbs_out(std::string_view path) {
    // Depth below the start: a/../b goes 1, 0, 1 and stays inside, while a/../../b goes 1, 0, -1
    // and is refused. A backslash separates segments too.
    int depth = 0;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view seg = path.substr(start, end - start);
        if (seg == "..") {
            if (--depth < 0) return true;
        } else if (!seg.empty() && seg != ".") {
            ++depth;
        }
        start = end + 1;
    }
    return false;
}

// Compares whole components, so /a/bc is not under /a/b, as a string prefix test would claim.
bool is_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;  // trailing separator of the root
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Book::Book(const Book& other) { *this = other; }

// Written by hand because css_ holds unique_ptrs, which rule out a default copy. A new package
// field must be added here or copies lose it.
Book& Book::operator=(const Book& other) {
    if (this == &other) return *this;
    opf_path = other.opf_path;
    base_dir = other.base_dir;
    package_version = other.package_version;
    kind = other.kind;
    title = other.title;
    language = other.language;
    manifest_items = other.manifest_items;
    itemrefs = other.itemrefs;
    spine = other.spine;
    dictionary_in_language = other.dictionary_in_language;
    dictionary_out_language = other.dictionary_out_language;
    default_lookup_index = other.default_lookup_index;
    dc_types = other.dc_types;
    fixed_layout = other.fixed_layout;
    original_resolution = other.original_resolution;
    cover_href = other.cover_href;
    // The old caches are keyed by href alone and would answer for the previous package's files.
    manifest_.reset();
    texts_.clear();
    css_.clear();
    opf_bytes_.reset();
    canonical_base_.reset();
    return *this;
}

const std::vector<ManifestItem>& Book::manifest() const {
    if (!manifest_) {
        std::vector<ManifestItem> table;
        std::unordered_map<std::string, std::size_t> index;
        for (const auto& item : manifest_items) {
            // For a repeated id emplace returns the first slot, which the later item overwrites:
            // ids a, b, a give two rows, the third item and then b.
            auto [it, inserted] = index.emplace(item.id, table.size());
            if (inserted) {
                table.push_back(item);
            } else {
                table[it->second] = item;
            }
        }
        manifest_ = std::move(table);
    }
    return *manifest_;
}

std::optional<fs::path> Book::resolve(std::string_view href) const {
    if (href.empty() || href.find('\0') != std::string_view::npos) return std::nullopt;
    if (href.front() == '/' || href.front() == '\\') return std::nullopt;
    // Tested raw and decoded, since %2e%2e/x shows its climb only after decoding.
    if (climbs_out(href) || climbs_out(links::percent_decode_bytes(href))) return std::nullopt;
    if (!canonical_base_) {
        std::error_code ec;
        fs::path base = fs::weakly_canonical(base_dir.empty() ? fs::path(".") : base_dir, ec);
        canonical_base_ = ec ? fs::absolute(base_dir).lexically_normal() : base;
    }
    const fs::path joined = (base_dir.empty() ? fs::path(".") : base_dir) / fs::path(std::string(href));
    std::error_code ec;
    const fs::path real = fs::weakly_canonical(joined, ec);
    if (ec) return std::nullopt;
    if (!is_under(real, *canonical_base_)) return std::nullopt;
    return joined;
}

std::optional<std::string> read_regular_file(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Follows symbolic links, so a link to a regular file passes; pipes and devices stop here,
    // before a read could block.
    if (ec || !fs::is_regular_file(status)) return std::nullopt;
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec || size > MAX_READ_BYTES) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes;
    bytes.resize(static_cast<std::size_t>(size));
    in.read(bytes.data(), static_cast<std::streamsize>(size));
    // A file that shrank since file_size gives fewer bytes, so the zero padding is cut off.
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    if (in.bad()) return std::nullopt;
    // The file may have grown since its size was read; take the rest within the limit.
    char extra[4096];
    // The last short block fails the read but still has a count, which keeps its bytes.
    while (in.read(extra, sizeof extra) || in.gcount() > 0) {
        bytes.append(extra, static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > MAX_READ_BYTES) return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> Book::read_bytes(std::string_view href) const {
    const auto path = resolve(href);
    if (!path) return std::nullopt;
    return read_regular_file(*path);
}

const std::optional<std::string>& Book::read_text(std::string_view href) const {
    auto it = texts_.find(href);
    if (it != texts_.end()) return it->second;
    std::optional<std::string> content = read_bytes(href);
    if (content && !text::is_valid_utf8(*content)) content.reset();
    // A failure is stored as well, so a bad file is not read again. Map nodes do not move, so the
    // returned reference survives later inserts.
    return texts_.emplace(std::string(href), std::move(content)).first->second;
}

const css::CssFacts* Book::css_facts(std::string_view href) const {
    auto it = css_.find(href);
    if (it != css_.end()) return it->second.get();
    std::unique_ptr<css::CssFacts> facts;
    if (const auto& content = read_text(href)) facts = std::make_unique<css::CssFacts>(css::extract_facts(*content));
    return css_.emplace(std::string(href), std::move(facts)).first->second.get();
}

std::string Book::opf_name() const {
    const fs::path name = opf_path.filename();
    if (name.empty() || name == "." || name == "..") return "content.opf";
    return name.string();
}

const std::optional<std::string>& Book::opf_bytes() const {
    // The outer optional tells whether the read was tried, the inner one whether it worked.
    if (!opf_bytes_) opf_bytes_ = read_regular_file(opf_path);
    return *opf_bytes_;
}

}  // namespace flintmoor::checks
