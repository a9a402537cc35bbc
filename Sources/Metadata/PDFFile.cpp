/*
 * Reads title, author and page texts through poppler. Both readers go through one helper that
 * yields an owned document or null, and null becomes an absent result. Strings from poppler are
 * decoded into plain std::string, so nothing returned depends on the document, which is closed on
 * return.
 */
#include "Metadata/PDFFile.hpp"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

// Blank entries count as absent. The byte array has no terminator, hence the explicit size.
std::optional<std::string> entry(const poppler::ustring& value) {
    const poppler::byte_array bytes = value.to_utf8();
    std::string decoded = text::decodeUTF8(std::string_view(bytes.data(), bytes.size()));
    std::string trimmed(text::trim(decoded, /*newlines=*/true));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::unique_ptr<poppler::document> open(const std::filesystem::path& file) {
    // The error handler is global to the process, so it is set once, even when several threads
    // open files together.
    static std::once_flag quiet;
    // Damaged files are expected here; poppler's own complaints on stderr help nobody.
    std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });

    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return nullptr;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
    // A document that still needs a password counts as one that can't be opened.
    if (!document || document->is_locked()) return nullptr;
    return document;
}

}  // namespace

std::optional<std::vector<std::optional<std::string>>> PDFFile::pageTexts(const std::filesystem::path& file,
                                                                         std::size_t pageLimit) {
    const auto document = open(file);
    if (!document) return std::nullopt;
    std::vector<std::optional<std::string>> texts;
    // A negative page count is raised to 0 before the cast, which would otherwise make it huge. A
    // limit of 5 on 3 pages gives 3.
    const auto pages = std::min<std::size_t>(pageLimit, static_cast<std::size_t>(std::max(0, document->pages())));
    for (std::size_t i = 0; i < pages; ++i) {
        std::unique_ptr<poppler::page> page(document->create_page(static_cast<int>(i)));
        std::optional<std::string> content;
        if (page) {
            const poppler::byte_array bytes = page->text().to_utf8();
            if (!bytes.empty()) content = text::decodeUTF8(std::string_view(bytes.data(), bytes.size()));
        }
        // Pages that fail to load or have no text still get an entry, so index i is always page i.
        texts.push_back(std::move(content));
    }
    return texts;
}

bool PDFFile::isJunkTitle(std::string_view title) {
    const std::string lowered = text::toLower(title);
    const std::string_view t = lowered;
    if (t.starts_with("microsoft word") || t.starts_with("untitled")) return true;
    // "$" also matches before a final line break.
    std::string_view end = t;
    // Only one line break is dropped: "Report.DOCX\n" is junk. The dot matters too, so "Blank
    // pages" stays a title.
    if (end.ends_with('\n')) end.remove_suffix(1);
    static constexpr std::string_view extensions[] = {".doc", ".docx", ".pdf", ".indd", ".rtf",
                                                      ".txt", ".odt",  ".pages", ".tex"};
    for (const auto extension : extensions)
        if (end.ends_with(extension)) return true;
    return false;
}

std::optional<BookMetadata> PDFFile::readMetadata(const std::filesystem::path& file) {
    const auto document = open(file);
    if (!document) return std::nullopt;
    if (document->info_keys().empty()) return std::nullopt;

    BookMetadata metadata;
    // A junk title is left out, but the result is still present, possibly with no fields set.
    if (auto title = entry(document->get_title()); title && !isJunkTitle(*title)) metadata.title = std::move(title);
    // The entry is kept as a single author, even if it lists several names.
    if (auto author = entry(document->get_author())) metadata.authors.emplace_back(std::move(*author));
    return metadata;
}

}  // namespace tomery::metadata
