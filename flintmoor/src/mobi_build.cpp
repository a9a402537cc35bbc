/*
 * Turns a loaded package into an output file by choosing between the dictionary writer and the
 * book writer. build_mobi scans the spine for dictionary markup, refuses option sets that do not
 * fit the kind found, and hands over to build_dictionary or build_book. For a book, book_source
 * first gathers metadata, resource lists and navigation, plus a callback that reads resources from
 * disk on demand. That callback points back at the package, which must therefore outlive the
 * BookSource.
 */
#include "mobi_build.hpp"

#include "dict_build.hpp"
#include "kf8.hpp"
#include "mobi_guide.hpp"
#include "nav.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <fstream>

namespace flintmoor::mobi {

namespace {

// 512 MiB, compared with the size on disk before memory is allocated for the content.
constexpr std::uintmax_t kMaxBookFile = 512ull << 20;

// The line and its newline go out in one write, so they are not split between two calls.
void note(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Gives nullopt when the size cannot be read, the file is over the limit, it cannot be opened, or
// fewer bytes arrive than the size promised. An empty file is a success and gives an empty string.
std::optional<std::string> read_bounded(const std::filesystem::path& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec || size > kMaxBookFile) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string data(static_cast<std::size_t>(size), '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uintmax_t>(in.gcount()) != size) return std::nullopt;
    return data;
}

// Changes ASCII letters only and keeps the length, so an offset found in the result also fits the
// original string; the ISBN search in book_source relies on this.
std::string lower(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

DictionaryBuildOptions dictionary_options(const BuildInputs& inputs, const std::optional<std::string>& source) {
    DictionaryBuildOptions d;
    d.no_compress = inputs.no_compress;
    d.headwords_only = inputs.headwords_only;
    d.embedded_source = source;
    d.include_cmet = inputs.include_cmet;
    d.creator_tag = inputs.creator_tag;
    d.kindle_limits = inputs.kindle_limits;
    d.self_check = inputs.self_check;
    d.strict_accents = inputs.strict_accents;
    d.fold_accents = inputs.fold_accents;
    return d;
}

}  // namespace

// Stops at the first document with a hit. A document that read_bounded cannot deliver is skipped
// and does not fail the build, and the search is a plain, case-sensitive substring match.
bool has_dictionary_markup(const opf::Package& package) {
    for (const auto& path : opf::spine_paths(package))
        if (auto text = read_bounded(path); text && text->find("idx:entry") != std::string::npos) return true;
    return false;
}

// Keep the package alive and in place as long as the result's read callback may run.
BookSource book_source(const opf::Package& package) {
    BookSource src;
    auto& m = src.meta;
    m.title = package.title;
    // One author record with every creator, as the readback expects the package's joined creator in it.
    if (!package.creator.empty()) m.authors = {package.creator};
    m.publisher = package.publisher;
    m.description = package.description;
    m.subjects = package.subjects;
    m.date = package.date;
    m.language = package.language;
    // The main identifier goes first, and the loop skips entries equal to it so that it is not
    // listed twice.
    m.identifiers.push_back(package.identifier);
    for (const auto& id : package.identifiers)
        if (id != package.identifier) m.identifiers.push_back(id);
    // Takes the first identifier that yields 10 or 13 characters after "isbn". For
    // "urn:isbn:978-0-306-40615-7" the colon and hyphens drop out, leaving the 13 digits
    // 9780306406157. Other lengths are passed over and the next identifier is tried.
    for (const auto& id : package.identifiers) {
        const auto low = lower(id);
        if (auto at = low.find("isbn"); at != std::string::npos) {
            std::string digits;
            for (char c : id.substr(at + 4))
                if ((c >= '0' && c <= '9') || c == 'X' || c == 'x') digits.push_back(c);
            if (digits.size() == 10 || digits.size() == 13) {
                m.isbn = digits;
                break;
            }
        }
    }
    m.dict_in_language = package.dictionary_in_language;
    m.dict_out_language = package.dictionary_out_language;
    m.fixed_layout = package.fixed_layout;
    if (package.original_resolution) m.original_resolution = *package.original_resolution;
    m.page_progression = package.page_progression_direction;

    // Spine documents by their normalised href.
    for (const auto& href : opf::spine_documents(package)) src.spine.push_back(kf8::normalize_path(href));
    for (const auto& item : package.manifest_items) {
        // The font test comes first, so an item it accepts is not considered as an image. The size
        // test refuses a bare "image/" with no subtype, as the prefix alone is 6 characters.
        if (fonts::is_font_item(item.href, item.media_type)) {
            src.fonts.push_back({item.href, item.media_type});
        } else if (item.media_type.starts_with("image/") && item.media_type.size() > 6) {
            // Once one stylesheet has set the writing mode, the remaining ones are no longer read.
            src.images.push_back({item.href, item.media_type});
        } else if (item.media_type == "text/css" && m.writing_mode.empty()) {
            if (auto path = opf::resolve_file(package, item.href))
                if (auto css = read_bounded(*path); css && css->find("vertical-rl") != std::string::npos)
                    m.writing_mode = "vertical-rl";
        }
    }
    src.cover_href = opf::find_cover_image(package);
    for (const auto& entry : nav::parse_nav(package))
        src.toc.push_back({entry.label, entry.target, entry.fragment.value_or(""), entry.depth});
    src.guide = book_guide(package);

    // Captures a pointer, not a copy of the package. build_mobi meets the lifetime rule because
    // its package argument lasts until build_book returns.
    const opf::Package* pkg = &package;
    src.read = [pkg](const std::string& href) -> std::optional<std::string> {
        auto path = opf::resolve_file(*pkg, href);
        if (!path) return std::nullopt;
        return read_bounded(*path);
    };
    return src;
}

// The refusals come before the writers are called, so a rejected combination leaves the output
// path alone. A null font list and an empty one mean the same.
std::expected<void, std::string> build_mobi(const opf::Package& package, const std::filesystem::path& output,
                                            const BuildInputs& inputs, const std::optional<std::string>& source_bytes,
                                            const std::vector<fonts::FontFace>* embed_fonts) {
    const bool user_fonts = embed_fonts && !embed_fonts->empty();
    if (has_dictionary_markup(package)) {
        note("Detected dictionary content");
        if (user_fonts) return std::unexpected("--embed-font cannot be used with dictionaries");
        // BuildInputs starts with kf8_only set, so a caller has to clear it before a dictionary
        // can be built.
        if (inputs.kf8_only)
            return std::unexpected("dictionaries cannot be built KF8-only: Kindle lookups need the MOBI7 index");
        return build_dictionary(package, output, dictionary_options(inputs, source_bytes));
    }
    note(inputs.kf8_only ? "Detected book content, building KF8-only (.azw3)" : "Detected book content (no idx:entry tags found)");
    if (user_fonts && inputs.force_user_fonts)
        return std::unexpected("--embed-font cannot be combined with --force-user-fonts");
    if (user_fonts && package.fixed_layout) return std::unexpected("--embed-font is for reflowable books only");

    // Refuses only when the spine names documents and none of them is found; if some are found the
    // build goes on. The message names the first spine entry as an example.
    if (!package.spine.empty() && opf::spine_documents(package).empty())
        return std::unexpected(fmt::format("none of the {} content documents in the book's spine is in the book (missing: {})",
                                           package.spine.size(), package.spine.front().href));

    BookBuildOptions options;
    options.kf8_only = inputs.kf8_only;
    options.no_compress = inputs.no_compress;
    options.include_cmet = inputs.include_cmet;
    options.no_hd_images = inputs.no_hd_images;
    options.creator_tag = inputs.creator_tag;
    options.doc_type = inputs.doc_type;
    options.kindle_limits = inputs.kindle_limits;
    options.self_check = inputs.self_check;
    options.source_bytes = source_bytes;
    options.force_user_fonts = inputs.force_user_fonts;
    // The flag also guards the null pointer. The font bytes are copied into the options, so the
    // caller's faces are not referenced from there.
    if (user_fonts)
        for (const auto& face : *embed_fonts)
            options.embed_fonts.push_back({face.family, face.weight, face.italic, std::string(face.data.begin(), face.data.end())});
    return build_book(book_source(package), options, output);
}

}  // namespace flintmoor::mobi
