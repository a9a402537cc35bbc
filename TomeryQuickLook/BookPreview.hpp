#pragma once
// One self-contained HTML page for previewing a book file: the cover (or a drawn jacket), title, authors, series,
// a details line, tag chips and the start of the description, in light and dark colours. A plain value built from
// the details the book-file readers return; the page names the cover "cid:cover" and whoever shows the page serves
// the cover's bytes under that name. Every text from the book is escaped on its way into the page.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Metadata/BookMetadata.hpp"
#include "Metadata/EPUBFile.hpp"

namespace tomery::quicklook {

struct BookPreview {
    struct Cover {
        std::string data;
        std::string mimeType;  // "image/jpeg", "image/png", "image/gif" or "image/webp"
        friend bool operator==(const Cover&, const Cover&) = default;
    };

    // Characters of the description kept on the page, counted as people see them.
    static constexpr std::size_t summaryLimit = 3000;
    // Tags shown as chips; the rest are counted in one more chip.
    static constexpr std::size_t tagLimit = 12;
    // The cover's attachment name; the page refers to it as "cid:cover".
    static constexpr std::string_view coverAttachment = "cover";
    // Characters of the description read before it is turned into text.
    static constexpr std::size_t summaryReadLimit = 12'000;
    // Longer side of the cover as the preview serves it, in pixels.
    static constexpr int coverMaxPixelSize = 1024;

    std::string title;
    std::vector<std::string> authors;
    std::optional<std::string> series;
    std::optional<std::string> details;
    std::vector<std::string> tags;
    std::vector<std::string> summary;
    std::optional<Cover> cover;

    // `fileName` is the book file's name without its extension; `locale` an ICU locale id ("en_US") for
    // language names. Cover bytes of no recognised image type give no cover.
    BookPreview(const metadata::BookMetadata& metadata, const std::optional<std::string>& coverBytes,
                std::string_view fileName, std::string_view locale);

    // Reads an EPUB's own details and cover (no other reader: any other file fails with the EPUB reader's error)
    // and builds its preview in the current locale. The cover is decoded by the trusted image loaders under the
    // pixel cap and served as a JPEG of at most coverMaxPixelSize; a cover they can't read gives the jacket.
    static std::expected<BookPreview, metadata::EPUBFile::Error> read(const std::filesystem::path& epub);

    // "A", "A and B", "A, B and C"; empty without authors.
    std::string byline() const;
    // The whole page.
    std::string html() const;

    // "&", "<", ">" and the double quote as character references; everything else, the apostrophe too, unchanged.
    static std::string escapeHTML(std::string_view text);
    // The image type by the first bytes; none for any other data.
    static std::optional<std::string> imageMIMEType(std::string_view bytes);
    // A whole index below 1e9 in magnitude as an integer, any other as the shortest text that reads back the same.
    static std::string indexText(double index);
    // The first free-standing year from 1000 to 2099 in a date text.
    static std::optional<std::string> yearText(std::string_view date);
    // The name of a language code in the locale; none when the locale knows no name for it.
    static std::optional<std::string> languageName(std::string_view code, std::string_view locale);
    // The description's paragraphs within summaryLimit characters, the cut marked by "…".
    static std::vector<std::string> summaryParagraphs(std::string_view description);

    friend bool operator==(const BookPreview&, const BookPreview&) = default;
};

}  // namespace tomery::quicklook
