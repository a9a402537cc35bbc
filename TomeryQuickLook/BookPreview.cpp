/*
 * Builds a one-page HTML preview of a book from its metadata and cover. read() loads the EPUB,
 * turns the cover into a JPEG and calls the constructor, which cleans the metadata into display
 * fields and leaves out what is empty or unusable. html() then only lays those fields out,
 * escaping the metadata text as it writes it. A book without a usable cover gets a drawn jacket
 * with its title and byline instead.
 */
#include "TomeryQuickLook/BookPreview.hpp"

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "Metadata/PlainText.hpp"
#include "Metadata/TextTools.hpp"

#include <unicode/locid.h>
#include <unicode/uloc.h>

#include <charconv>
#include <cmath>
#include <string>

namespace tomery::quicklook {

namespace {

namespace text = metadata::text;

// The class names must match those html() writes. Both jacket sizes, 220 by 330 and 160 by 240,
// keep the ratio 2:3, so a change to one width needs its height changed too.
constexpr std::string_view styleSheet =
    ":root{color-scheme:light dark;--text:#1d1d1f;--muted:#6e6e73;--accent:#8a5a14;--chip:rgba(0,0,0,.06);--bg:#fbfaf7;--jacket:#7a4b2a}\n"
    "@media (prefers-color-scheme:dark){:root{--text:#f2f2f2;--muted:#a1a1a6;--accent:#e0b062;--chip:rgba(255,255,255,.09);--bg:#1e1e1e;--jacket:#5b3a22}}\n"
    "html,body{margin:0;background:var(--bg);color:var(--text);font:13px/1.45 -apple-system,system-ui,sans-serif}\n"
    "main{display:flex;gap:28px;padding:28px;align-items:flex-start}\n"
    ".cover,.jacket{flex:0 0 auto;width:220px;border-radius:3px;box-shadow:0 1px 2px rgba(0,0,0,.2),0 8px 24px rgba(0,0,0,.18)}\n"
    ".cover{height:auto;max-height:340px;object-fit:contain}\n"
    ".jacket{height:330px;background:var(--jacket);color:#f6efe4;display:flex;flex-direction:column;justify-content:center;padding:0 18px;box-sizing:border-box;font-family:\"New York\",Georgia,serif}\n"
    ".jacket span{font-size:20px;line-height:1.25;overflow:hidden}.jacket small{margin-top:10px;font-size:13px;opacity:.8}\n"
    "section{min-width:0;flex:1}\n"
    "h1{font:600 22px/1.25 \"New York\",Georgia,serif;margin:0 0 6px;overflow-wrap:anywhere}\n"
    "p{margin:0}.by{font-size:15px}.series{color:var(--accent);margin-top:4px}.details{color:var(--muted);margin-top:4px}\n"
    ".tags{list-style:none;padding:0;margin:12px 0 0;display:flex;flex-wrap:wrap;gap:6px}\n"
    ".tags li{background:var(--chip);border-radius:10px;padding:1px 9px;font-size:12px}.tags .more{color:var(--muted)}\n"
    ".summary{margin-top:16px;max-width:60ch}.summary p+p{margin-top:8px}\n"
    "@media (max-width:520px){main{flex-direction:column;align-items:center}.cover,.jacket{width:160px}.jacket{height:240px}}";

constexpr std::string_view ellipsis = "\u2026";
// Paragraphs are cut only when more than this many characters are left; otherwise the cut is an ellipsis alone.
constexpr std::size_t shortestCut = 41;

std::string trimmed(std::string_view s, bool newlines) { return std::string(text::trim(s, newlines)); }

// A name that is blank after trimming gives no series at all, even when an index is set, so the
// page never shows a bare book number.
std::optional<std::string> seriesText(const metadata::BookMetadata& metadata) {
    if (!metadata.seriesName) return std::nullopt;
    std::string name = trimmed(text::decodeUTF8(*metadata.seriesName), false);
    if (name.empty()) return std::nullopt;
    if (metadata.seriesIndex) name += ", book " + BookPreview::indexText(*metadata.seriesIndex);
    return name;
}

bool isASCIIDigit(char c) { return c >= '0' && c <= '9'; }

// Whether a word character stands right before `at` (a code point boundary).
bool wordCharacterBefore(std::string_view s, std::size_t at) {
    if (at == 0) return false;
    // Steps back over UTF-8 continuation bytes (binary 10xxxxxx) to the lead byte, so that a whole
    // code point is decoded. For a two-byte letter that ends at 2, start goes from 1 to 0.
    std::size_t start = at - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t length = 0;
    return text::isWordCharacter(text::codePointAt(s, start, length));
}

bool wordCharacterAt(std::string_view s, std::size_t at) {
    if (at >= s.size()) return false;
    std::size_t length = 0;
    return text::isWordCharacter(text::codePointAt(s, at, length));
}

}  // namespace

BookPreview::BookPreview(const metadata::BookMetadata& metadata, const std::optional<std::string>& coverBytes,
                         std::string_view fileName, std::string_view locale) {
    const std::string bookTitle = metadata.title ? trimmed(text::decodeUTF8(*metadata.title), true) : std::string();
    // A missing or blank title falls back to the file name, which read() passes without its
    // extension: "novel.epub" shows as "novel".
    title = bookTitle.empty() ? std::string(fileName) : bookTitle;

    for (const auto& author : metadata.authors)
        if (!author.name.empty()) authors.push_back(author.name);

    series = seriesText(metadata);

    std::vector<std::string> candidates;
    if (metadata.publisher) candidates.push_back(trimmed(text::decodeUTF8(*metadata.publisher), false));
    if (metadata.published) {
        if (auto year = yearText(*metadata.published)) candidates.push_back(std::move(*year));
    }
    if (metadata.language) {
        if (auto name = languageName(*metadata.language, locale)) candidates.push_back(std::move(*name));
    }
    // Blank candidates are skipped before the separator is added, so a missing publisher leaves no
    // stray dot. When nothing remains, details stays unset and html() leaves the line out.
    std::string joined;
    for (const auto& candidate : candidates) {
        if (candidate.empty()) continue;
        if (!joined.empty()) joined += " \u00B7 ";
        joined += candidate;
    }
    if (!joined.empty()) details = std::move(joined);

    tags = metadata.tags;
    if (metadata.summary) summary = summaryParagraphs(*metadata.summary);

    if (coverBytes) {
        // The cover is kept only when its type is recognised from its bytes; otherwise cover stays
        // unset and html() draws the jacket.
        if (auto type = imageMIMEType(*coverBytes)) cover = Cover{*coverBytes, std::move(*type)};
    }
}

// An unreadable book returns the reader's error unchanged, while a book without a cover still
// gives a preview. Language names follow ICU's default locale.
std::expected<BookPreview, metadata::EPUBFile::Error> BookPreview::read(const std::filesystem::path& epub) {
    auto book = metadata::EPUBFile::readEmbeddedWithCover(epub);
    if (!book) return std::unexpected(book.error());
    std::optional<std::string> cover;
    // Any cover libvips draws, an SVG drawing too, becomes a JPEG.
    if (book->cover) cover = libraryfs::cover::jpegThumbnail(*book->cover, coverMaxPixelSize, 90);
    return BookPreview(book->metadata, cover, epub.stem().string(), icu::Locale::getDefault().getName());
}

// Joins the names with commas and puts "and" before the last: A, B and C pass through the loop as
// "A, B" and come out as "A, B and C". No authors gives an empty string, which html() takes as a
// sign to omit the line.
std::string BookPreview::byline() const {
    if (authors.empty()) return {};
    if (authors.size() == 1) return authors.front();
    std::string line;
    for (std::size_t i = 0; i + 1 < authors.size(); ++i) {
        if (i > 0) line += ", ";
        line += authors[i];
    }
    return line + " and " + authors.back();
}

std::string BookPreview::html() const {
    const std::string escapedTitle = escapeHTML(title);
    const std::string by = byline();
    std::string page;
    page.reserve(styleSheet.size() + 1024 + 2 * escapedTitle.size());
    page += "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
    page += escapedTitle;
    page += "</title><style>";
    page += styleSheet;
    page += "</style></head>\n<body><main>";
    if (cover) {
        // The image bytes aren't in the page. It refers to them by content ID, so whoever displays
        // the page must attach the cover under the name coverAttachment.
        page += "<img class=\"cover\" src=\"cid:";
        page += coverAttachment;
        page += "\" alt=\"\">";
    } else {
        page += "<div class=\"jacket\" aria-hidden=\"true\"><span>" + escapedTitle + "</span><small>" +
                escapeHTML(by) + "</small></div>";
    }
    page += "<section>";
    page += "<h1>" + escapedTitle + "</h1>";
    if (!by.empty()) page += "<p class=\"by\">" + escapeHTML(by) + "</p>";
    if (series) page += "<p class=\"series\">" + escapeHTML(*series) + "</p>";
    if (details) page += "<p class=\"details\">" + escapeHTML(*details) + "</p>";
    if (!tags.empty()) {
        page += "<ul class=\"tags\">";
        for (std::size_t i = 0; i < tags.size() && i < tagLimit; ++i) page += "<li>" + escapeHTML(tags[i]) + "</li>";
        // The last chip counts the tags left out: three more than tagLimit gives "+3".
        if (tags.size() > tagLimit) page += "<li class=\"more\">+" + std::to_string(tags.size() - tagLimit) + "</li>";
        page += "</ul>";
    }
    if (!summary.empty()) {
        page += "<div class=\"summary\">";
        for (const auto& paragraph : summary) page += "<p>" + escapeHTML(paragraph) + "</p>";
        page += "</div>";
    }
    page += "</section></main></body></html>";
    return page;
}

// Works in one pass over the input, so the ampersands it writes aren't escaped again: "R&D"
// becomes "R&amp;D". Single quotes pass through unchanged, so the result suits element text and
// double-quoted attributes, not single-quoted ones.
std::string BookPreview::escapeHTML(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

std::optional<std::string> BookPreview::imageMIMEType(std::string_view bytes) {
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.starts_with("\x89PNG")) return "image/png";
    if (bytes.starts_with("GIF8")) return "image/gif";
    // RIFF is a container that other formats use too, so the form type at offset 8, after the four
    // size bytes, decides. The length test comes first because substr throws when its offset is
    // past the end.
    if (bytes.size() >= 12 && bytes.starts_with("RIFF") && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

// Whole numbers are written without a fraction, so 3.0 gives "3", and 2.5 goes through to_chars as
// "2.5". The bound of 1e9 keeps the cast to long long in range; a whole number at or above it
// takes the to_chars path, where 1e9 comes out as "1e+09".
std::string BookPreview::indexText(double index) {
    if (std::isfinite(index) && index == std::trunc(index) && std::fabs(index) < 1e9)
        return std::to_string(static_cast<long long>(index));
    char buffer[64];
    const auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, index);
    if (error != std::errc()) return {};
    return std::string(buffer, end);
}

// Returns the first run of four digits that reads as a year from 1000 to 1999 or 2000 to 2099 and
// has no word character on either side. "1987" is returned whole, while "May 2150" gives nothing
// because its 2 isn't followed by 0. A date shorter than four bytes never enters the loop.
std::optional<std::string> BookPreview::yearText(std::string_view date) {
    for (std::size_t i = 0; i + 4 <= date.size(); ++i) {
        if (!isASCIIDigit(date[i]) || !isASCIIDigit(date[i + 1]) || !isASCIIDigit(date[i + 2]) ||
            !isASCIIDigit(date[i + 3]))
            continue;
        if (!(date[i] == '1' || (date[i] == '2' && date[i + 1] == '0'))) continue;
        if (wordCharacterBefore(date, i) || wordCharacterAt(date, i + 4)) continue;
        return std::string(date.substr(i, 4));
    }
    return std::nullopt;
}

std::optional<std::string> BookPreview::languageName(std::string_view code, std::string_view locale) {
    if (code.empty()) return std::nullopt;
    // ICU takes null-terminated strings, which a string_view doesn't promise, so both arguments
    // are copied.
    const std::string id(code);
    const std::string display(locale);
    UErrorCode status = U_ZERO_ERROR;
    char language[ULOC_LANG_CAPACITY] = {};
    uloc_getLanguage(id.c_str(), language, sizeof language, &status);
    if (U_FAILURE(status)) return std::nullopt;
    status = U_ZERO_ERROR;
    UChar name[256];
    const int32_t length = uloc_getDisplayLanguage(id.c_str(), display.c_str(), name, 256, &status);
    // A default warning means ICU found no name in its locale data, so the result isn't used. A
    // name of exactly 256 units is accepted though it has no terminator, because the length is
    // passed on explicitly; a longer one fails with an overflow error.
    if (U_FAILURE(status) || status == U_USING_DEFAULT_WARNING || length <= 0 || length > 256) return std::nullopt;
    std::string result;
    icu::UnicodeString(name, length).toUTF8String(result);
    // ICU gives back the code itself when it knows no name for it.
    if (text::asciiEqualsIgnoreCase(result, id) || text::asciiEqualsIgnoreCase(result, language)) return std::nullopt;
    return result;
}

// Splits the plain text into trimmed, non-blank paragraphs and keeps whole ones while their total
// stays within summaryLimit. Lengths are counted in graphemes, so a cut doesn't split a visible
// character, and line breaks don't count.
std::vector<std::string> BookPreview::summaryParagraphs(std::string_view description) {
    std::vector<std::string> paragraphs;
    if (description.empty()) return paragraphs;
    const std::string valid = text::decodeUTF8(description);
    // Cutting to summaryReadLimit before the conversion bounds the work on a huge description;
    // text beyond that point can't reach the preview.
    const std::string plain = metadata::PlainText::from(text::graphemePrefix(valid, summaryReadLimit));

    std::size_t count = 0;
    std::size_t start = 0;
    while (start < plain.size()) {
        std::size_t end = plain.find('\n', start);
        if (end == std::string::npos) end = plain.size();
        std::string_view line(plain.data() + start, end - start);
        // For the last line this moves start past the end of the text, which ends the loop.
        start = end + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);  // a CR before the line feed belongs to the break
        const std::string_view piece = text::trim(line, false);
        if (piece.empty()) continue;
        const std::size_t length = text::graphemeCount(piece);
        if (count + length <= summaryLimit) {
            paragraphs.emplace_back(piece);
            count += length;
            continue;
        }
        // With 40 graphemes left the paragraph is dropped and the one before it gets the ellipsis;
        // with 41 left its first 41 are kept and the ellipsis follows them. The cut is trimmed
        // first so that no space stands before the ellipsis.
        const std::size_t left = summaryLimit - count;
        if (left < shortestCut) {
            if (!paragraphs.empty()) paragraphs.back() += ellipsis;
        } else {
            paragraphs.push_back(trimmed(text::graphemePrefix(piece, left), false) + std::string(ellipsis));
        }
        // The first paragraph that doesn't fit ends the summary, even if a later one is short
        // enough, so no gap appears in the middle of the text.
        break;
    }
    return paragraphs;
}

}  // namespace tomery::quicklook
