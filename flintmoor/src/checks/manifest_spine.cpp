// Manifest and spine: undeclared files, content against declared type, linear content, duplicate itemrefs,
// outdated media types, broken fallbacks, duplicate hrefs and the package file listed in its own manifest.
#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace fs = std::filesystem;

namespace {

// Resolves links and dot parts so that different spellings of one file compare equal. A path that
// does not exist, or fails to resolve, comes back unchanged. Both sides of a comparison must go
// through this, or equal files may look different.
fs::path canonicalize_or_keep(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return path;
    fs::path canonical = fs::canonical(path, ec);
    return ec ? path : canonical;
}

// Drops the fragment, so 'ch1.xhtml#s2' and 'ch1.xhtml' share one key. An href that is only a
// fragment gives an empty key.
std::string path_key(std::string_view href) { return std::string(href.substr(0, href.find('#'))); }

enum class Content { Unknown, Jpeg, Png, Gif, Svg, Markup, Css };

std::string_view content_name(Content c) {
    switch (c) {
        case Content::Jpeg: return "JPEG";
        case Content::Png: return "PNG";
        case Content::Gif: return "GIF";
        case Content::Svg: return "SVG";
        case Content::Markup: return "XHTML/HTML";
        case Content::Css: return "CSS";
        case Content::Unknown: break;
    }
    return "";
}

// Tests binary signatures first, then opening text within the first 256 bytes. Unknown means no
// clear sign was found, and check_kdp_rules then makes no claim about the item. A style sheet that
// opens with a plain selector ends up there.
Content detect(std::string_view b) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
    if (b.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return Content::Jpeg;
    if (b.size() >= 4 && at(0) == 0x89 && b.substr(1, 3) == "PNG") return Content::Png;
    if (b.starts_with("GIF8")) return Content::Gif;
    std::string_view head = text::skip_bom(b.substr(0, std::min<std::size_t>(256, b.size())));
    // Text that is not UTF-8 is emptied, which leads to Unknown through the length test below.
    if (!text::is_valid_utf8(head)) head = {};
    const std::string_view t = text::trim_unicode_start(head);
    // The remaining patterns need at least five characters, so only the two shorter ones are tried
    // here.
    if (t.size() < 5) {
        if (t == "<svg") return Content::Svg;
        if (t.size() >= 2 && t.starts_with("/*")) return Content::Css;
        return Content::Unknown;
    }
    if (t.starts_with("<?xml")) {
        // The root element can come after a declaration, comments or a doctype, so it is searched
        // for rather than expected at the start. SVG is tried first, so a page with an inline
        // drawing this early counts as SVG.
        if (t.find("<svg") != std::string_view::npos) return Content::Svg;
        if (t.find("<html") != std::string_view::npos || t.find("<!DOCTYPE html") != std::string_view::npos)
            return Content::Markup;
        return Content::Unknown;
    }
    if (t.starts_with("<svg")) return Content::Svg;
    if (t.starts_with("<html")) return Content::Markup;
    if (t.starts_with("<!DOCTYPE html")) return Content::Markup;
    if (t.starts_with("@charset")) return Content::Css;
    if (t.starts_with("/*")) return Content::Css;
    return Content::Unknown;
}

// Which content kinds a declared media type accepts; nothing when the type is not in the table.
std::optional<std::vector<Content>> accepted_kinds(std::string_view declared) {
    const std::string t = text::ascii_lower(declared);
    if (t == "image/jpeg" || t == "image/jpg") return std::vector{Content::Jpeg};
    if (t == "image/png") return std::vector{Content::Png};
    if (t == "image/gif") return std::vector{Content::Gif};
    if (t == "text/css") return std::vector{Content::Css};
    // Both kinds are accepted for markup and for SVG, because detect can return either for a page
    // that contains the other.
    if (t == "text/html" || t == "application/xhtml+xml") return std::vector{Content::Markup, Content::Svg};
    if (t == "image/svg+xml") return std::vector{Content::Svg, Content::Markup};
    // No entry is different from a mismatch: the caller reports R7.3 here and R7.2 for a listed
    // type with the wrong content.
    return std::nullopt;
}

// Serves both the spine item itself and each step of its fallback chain in check_kdp_rules.
bool permissible_spine_type(std::string_view type) {
    return text::iequals_ascii(type, "application/xhtml+xml") || text::iequals_ascii(type, "image/svg+xml") ||
           text::iequals_ascii(type, "application/x-dtbook+xml");
}

// Compares whole path components, so '/a/bookish' is not under '/a/book' as it would be with a
// string prefix. A path equal to the root counts as under it. Both arguments should be canonical,
// since links and '..' are not resolved here.
bool is_under(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p) {
        if (r->empty()) continue;
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

// Walks the package directory with an explicit stack and reports each regular file that no
// manifest item resolves to. Declared and found files are both canonicalised, so they meet in the
// same form.
void undeclared_files(const Book& book, Findings& findings) {
    const fs::path base = book.base_dir.empty() ? fs::path(".") : book.base_dir;
    std::error_code ec;
    if (!fs::is_directory(base, ec)) return;
    const fs::path opf = canonicalize_or_keep(book.opf_path);
    // The package file starts out as declared, because it is not expected to list itself.
    std::set<fs::path> declared{opf};
    for (const auto& item : book.manifest_items) declared.insert(canonicalize_or_keep(book.base_dir / path_key(item.href)));
    const fs::path root = canonicalize_or_keep(base);

    // Holds the real directories already queued. Putting the root in first stops a link back to it
    // from starting a second walk.
    std::set<fs::path> walked{root};
    // The stack keeps paths as they were reached from base, not their real form, so the display
    // name can later be made relative to base.
    std::vector<fs::path> stack{base};
    while (!stack.empty()) {
        const fs::path dir = stack.back();
        stack.pop_back();
        fs::directory_iterator it(dir, ec), end;
        // A directory that cannot be opened is passed over, and the walk goes on with the rest.
        if (ec) continue;
        for (; it != end; it.increment(ec)) {
            if (ec) break;
            const fs::path& path = it->path();
            const std::string name = path.filename().string();
            // These names are skipped at any depth, and for a directory its whole content goes
            // with it.
            if (text::iequals_ascii(name, ".git") || text::iequals_ascii(name, "__macosx") ||
                text::iequals_ascii(name, "meta-inf"))
                continue;
            // A separate error code keeps the failure of one entry from ending the loop, which
            // stops on ec.
            std::error_code sec;
            const fs::file_status status = fs::status(path, sec);  // follows symbolic links
            if (!sec && fs::is_directory(status)) {
                // Walk each real directory once and never leave the package.
                const fs::path real = canonicalize_or_keep(path);
                // The first test rejects links that lead outside the package. The second succeeds
                // once for each real directory, so link cycles end.
                if (is_under(real, root) && walked.insert(real).second) stack.push_back(path);
                continue;
            }
            // Broken links, and entries that are neither files nor directories, are left out.
            if (sec || !fs::is_regular_file(status)) continue;
            if (text::iequals_ascii(name, "mimetype") || text::iequals_ascii(name, "thumbs.db") ||
                text::iequals_ascii(name, ".ds_store"))
                continue;
            const std::size_t dot = name.find_last_of('.');
            // A leading dot alone marks a hidden file, not an extension, so '.epub' is not skipped
            // but 'book.EPUB' is.
            if (dot != std::string::npos && dot != 0) {
                static const std::array<std::string_view, 8> skipped = {"azw", "azw3", "kf8", "kfx",
                                                                         "kpf", "epub", "mobi", "ds_store"};
                const std::string ext = text::ascii_lower(name.substr(dot + 1));
                if (std::find(skipped.begin(), skipped.end(), ext) != skipped.end()) continue;
            }
            const fs::path canonical = canonicalize_or_keep(path);
            // The canonical form makes a link to a declared file count as declared.
            if (canonical == opf || declared.contains(canonical)) continue;
            // The relative path is empty when none can be formed, and the full path is then shown.
            const fs::path relative = path.lexically_relative(base);
            const std::string display = relative.empty() ? path.string() : relative.string();
            kdp_rules::push_finding(findings, "R7.1",
                                    fmt::format("File \"{}\" is under the content root but not declared in the manifest.",
                                                display),
                                    display);
        }
    }
}

}  // namespace

// Runs separate rule blocks one after another, and their order is the order of the findings. The
// blocks share only the book and the findings list, so one item can be reported under several
// rules.
void check_kdp_rules(const Book& book, Findings& findings) {
    undeclared_files(book, findings);

    for (const auto& item : book.manifest_items) {
        const auto bytes = book.read_bytes(path_key(item.href));
        // An item whose bytes cannot be read is left out without a finding in this block.
        if (!bytes) continue;
        const Content kind = detect(*bytes);
        if (kind == Content::Unknown) continue;
        const auto accepted = accepted_kinds(item.media_type);
        // A listed type is reported only when the content differs. For an unlisted type,
        // recognised content is always reported: 'text/xml' on a file that opens with '<html'
        // gives R7.3.
        if (accepted) {
            if (std::find(accepted->begin(), accepted->end(), kind) != accepted->end()) continue;
            kdp_rules::push_finding(findings, "R7.2",
                                    fmt::format("Item id=\"{}\" href=\"{}\" declares media-type \"{}\" but file bytes look like {}.",
                                                item.id, item.href, item.media_type, content_name(kind)),
                                    item.href);
            // In a dictionary, one raster format declared as another, such as PNG bytes under
            // 'image/jpeg', is only a warning. Markup declared as an image keeps its severity. The
            // change applies to the finding just added.
            const std::string t = text::ascii_lower(item.media_type);
            const bool image_type = t == "image/jpeg" || t == "image/jpg" || t == "image/png" || t == "image/gif";
            const bool raster = kind == Content::Jpeg || kind == Content::Png || kind == Content::Gif;
            if (book.kind == kdp_rules::BookKind::Dictionary && image_type && raster)
                findings.back().severity = kdp_rules::Severity::Warning;
        } else {
            kdp_rules::push_finding(findings, "R7.3",
                                    fmt::format("Item id=\"{}\" href=\"{}\" has declared media-type \"{}\" that does not match detected content \"{}\".",
                                                item.id, item.href, item.media_type, content_name(kind)),
                                    item.href);
        }
    }

    // all_no starts as true, so without this test an empty spine would be reported as all
    // non-linear.
    if (!book.itemrefs.empty()) {
        bool all_no = true;
        // Only 'no', in either letter case, counts as non-linear; a missing or different value
        // makes the spine pass.
        for (const auto& ref : book.itemrefs) all_no = all_no && text::iequals_ascii(ref.linear, "no");
        if (all_no)
            kdp_rules::push_finding(findings, "R7.4",
                                    fmt::format("Spine has {} itemref(s), all with linear=\"no\".", book.itemrefs.size()));
    }

    std::unordered_set<std::string> seen, reported;
    for (const auto& ref : book.itemrefs) {
        if (ref.idref.empty()) continue;
        // The second set is touched only on a repeat, so an idref used three times gives one
        // finding.
        if (!seen.insert(ref.idref).second && reported.insert(ref.idref).second)
            kdp_rules::push_finding(findings, "R7.5", fmt::format("Duplicate itemref idref=\"{}\".", ref.idref));
    }

    for (const auto& item : book.manifest_items) {
        const std::string href = text::ascii_lower(item.href);
        if (text::iequals_ascii(item.media_type, "text/html") &&
            (href.ends_with(".xhtml") || href.ends_with(".html") || href.ends_with(".htm")))
            kdp_rules::push_finding(findings, "R7.6",
                                    fmt::format("Item id=\"{}\" href=\"{}\" uses text/html.", item.id, item.href), item.href);
    }

    static const std::array<std::pair<std::string_view, std::string_view>, 4> deprecated = {{
        {"image/jpg", "image/jpeg"},
        {"text/xml", "application/xml"},
        {"application/x-dtbook+xml", "application/xhtml+xml"},
        {"text/x-oeb1-document", "application/xhtml+xml"},
    }};
    for (const auto& item : book.manifest_items) {
        // The table is in lower case, so the type is lowered for the lookup while the message
        // shows it as written.
        const std::string type = text::ascii_lower(item.media_type);
        for (const auto& [old_type, preferred] : deprecated) {
            if (type == old_type)
                kdp_rules::push_finding(findings, "R7.7",
                                        fmt::format("Item id=\"{}\" href=\"{}\" uses deprecated media-type \"{}\" (prefer \"{}\").",
                                                    item.id, item.href, item.media_type, preferred),
                                        item.href);
        }
    }

    std::unordered_set<std::string> ids;
    // All ids are collected before the checks, so a fallback may name an item that comes later in
    // the manifest.
    for (const auto& item : book.manifest_items) ids.insert(item.id);
    for (const auto& item : book.manifest_items) {
        if (item.fallback && !ids.contains(*item.fallback))
            kdp_rules::push_finding(findings, "R7.8",
                                    fmt::format("Item id=\"{}\" has fallback=\"{}\" but no manifest item with that id.",
                                                item.id, *item.fallback),
                                    item.href);
        if (item.fallback_style && !ids.contains(*item.fallback_style))
            kdp_rules::push_finding(findings, "R7.9",
                                    fmt::format("Item id=\"{}\" has fallback-style=\"{}\" but no manifest item with that id.",
                                                item.id, *item.fallback_style),
                                    item.href);
    }

    std::unordered_map<std::string, const ManifestItem*> by_id;
    // The map points into book.manifest_items, which must not change while it is in use. If an id
    // occurs twice, the later item replaces the earlier one.
    for (const auto& item : book.manifest_items) by_id[item.id] = &item;
    for (const auto& ref : book.itemrefs) {
        if (ref.idref.empty()) continue;
        const auto found = by_id.find(ref.idref);
        // An idref with no matching item has no type to judge, so this block passes over it.
        if (found == by_id.end()) continue;
        const ManifestItem& item = *found->second;
        if (permissible_spine_type(item.media_type)) continue;
        if (!item.fallback) {
            kdp_rules::push_finding(findings, "R7.10",
                                    fmt::format("Spine item id=\"{}\" has non-permissible media-type \"{}\" and no fallback.",
                                                item.id, item.media_type),
                                    item.href);
            // Without a fallback there is no chain to follow, so an item gets R7.10 or R7.11,
            // never both.
            continue;
        }
        // Starting with the item itself catches a chain that returns to it: with a to b and b to
        // a, the second step finds a already visited and stops.
        std::unordered_set<std::string> visited{item.id};
        const ManifestItem* current = &item;
        bool reached = false;
        for (;;) {
            if (!current->fallback) break;
            const auto next = by_id.find(*current->fallback);
            // A fallback to an unknown id also ends the chain. Each step that goes on adds a new
            // id, so the loop cannot run longer than the manifest.
            if (next == by_id.end() || !visited.insert(next->second->id).second) break;
            // One permitted type anywhere along the chain is enough. A PDF falling back to an
            // image, which falls back to an XHTML page, passes at the second step.
            if (permissible_spine_type(next->second->media_type)) {
                reached = true;
                break;
            }
            current = next->second;
        }
        if (!reached)
            kdp_rules::push_finding(findings, "R7.11",
                                    fmt::format("Spine item id=\"{}\" fallback chain never reaches an xhtml/svg resource.",
                                                item.id),
                                    item.href);
    }

    std::unordered_map<std::string, std::string> first_id;
    std::unordered_set<std::string> reported_keys;
    for (const auto& item : book.manifest_items) {
        const std::string key = path_key(item.href);
        if (key.empty()) continue;
        // emplace keeps the id of the first item with this key, so the message can name it beside
        // the repeated one. As keys have no fragment, 'a.xhtml' and 'a.xhtml#p2' count as the same
        // file.
        const auto [it, inserted] = first_id.emplace(key, item.id);
        // Only the first repeat is reported, so a third item with the same key adds nothing.
        if (!inserted && reported_keys.insert(key).second)
            kdp_rules::push_finding(findings, "R7.12",
                                    fmt::format("Manifest href \"{}\" is declared twice (ids \"{}\" and \"{}\").", key,
                                                it->second, item.id),
                                    key);
    }

    const fs::path opf = canonicalize_or_keep(book.opf_path);
    const std::string opf_file = book.opf_path.filename().string();
    for (const auto& item : book.manifest_items) {
        const std::string key = path_key(item.href);
        // An empty key would join to base_dir itself, which is not a file the item points at.
        if (key.empty()) continue;
        // The path comparison catches spellings such as 'x/../content.opf' when they resolve on
        // disk. The name comparison catches a difference in letter case, even if that path does
        // not exist. It uses the whole key, so a file of the same name in a subfolder does not
        // match by name.
        if (canonicalize_or_keep(book.base_dir / key) == opf || text::iequals_ascii(key, opf_file))
            kdp_rules::push_finding(findings, "R7.13",
                                    fmt::format("Item id=\"{}\" href=\"{}\" points at the OPF package file itself.", item.id,
                                                item.href),
                                    item.href);
    }
}

}  // namespace flintmoor::checks
