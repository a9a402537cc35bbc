#include "Metadata/PDFFile.hpp"

#include <poppler-document.h>
#include <poppler-global.h>

#include <memory>
#include <mutex>

#include "Metadata/TextTools.hpp"

namespace tomery::metadata {

namespace {

std::optional<std::string> entry(const poppler::ustring& value) {
    const poppler::byte_array bytes = value.to_utf8();
    std::string decoded = text::decodeUTF8(std::string_view(bytes.data(), bytes.size()));
    std::string trimmed(text::trim(decoded, /*newlines=*/true));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

}  // namespace

bool PDFFile::isJunkTitle(std::string_view title) {
    const std::string lowered = text::toLower(title);
    const std::string_view t = lowered;
    if (t.starts_with("microsoft word") || t.starts_with("untitled")) return true;
    // "$" also matches before a final line break.
    std::string_view end = t;
    if (end.ends_with('\n')) end.remove_suffix(1);
    static constexpr std::string_view extensions[] = {".doc", ".docx", ".pdf", ".indd", ".rtf",
                                                      ".txt", ".odt",  ".pages", ".tex"};
    for (const auto extension : extensions)
        if (end.ends_with(extension)) return true;
    return false;
}

std::optional<BookMetadata> PDFFile::readMetadata(const std::filesystem::path& file) {
    static std::once_flag quiet;
    // Damaged files are expected here; poppler's own complaints on stderr help nobody.
    std::call_once(quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });

    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
    std::unique_ptr<poppler::document> document(poppler::document::load_from_file(file.string()));
    if (!document || document->is_locked()) return std::nullopt;
    if (document->info_keys().empty()) return std::nullopt;

    BookMetadata metadata;
    if (auto title = entry(document->get_title()); title && !isJunkTitle(*title)) metadata.title = std::move(title);
    if (auto author = entry(document->get_author())) metadata.authors.emplace_back(std::move(*author));
    return metadata;
}

}  // namespace tomery::metadata
