/*
 * Turns a book's metadata into a destination under a root: a folder path built from a pattern and
 * a base file name built from the title. The pattern is split into levels at "/", each level has
 * its braced tokens filled from the book, and the filled level, like the title, then goes through
 * one cleaning step. That step folds to ASCII if asked, normalizes, replaces forbidden characters,
 * trims, and cuts first by bytes and then by characters. Only the ASCII folding keeps state
 * between calls, and that state belongs to one thread.
 */
#include "LibraryFS/Files/FolderStructure.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/TextTools.hpp"

#include <unicode/translit.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <unordered_map>

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using metadata::BookMetadata;
namespace text = metadata::text;

namespace {

// Byte offsets of the user-perceived characters of UTF-8 text, the text's end included as the last entry.
std::vector<std::size_t> characterStarts(std::string_view text) {
    // Text of n characters gives n + 1 entries, so starts[k] is also the byte length of the first
    // k characters; empty text gives just 0.
    std::vector<std::size_t> starts;
    starts.reserve(text.size() + 1);
    text::forEachGrapheme(text, [&](std::size_t start, std::size_t) { starts.push_back(start); });
    starts.push_back(text.size());
    return starts;
}

// Compares single bytes, so `characters` must be ASCII. The result is a view into `text` and must
// not outlive it.
std::string_view trimmed(std::string_view text, std::string_view characters) {
    const auto first = text.find_first_not_of(characters);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(characters);
    return text.substr(first, last - first + 1);
}

// The search resumes after the inserted value, so a value that itself contains `what` can't make
// the loop endless. `what` must not be empty.
void replaceAll(std::string& text, std::string_view what, std::string_view with) {
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size()))
        text.replace(at, what.size(), with);
}

bool isForbidden(UChar32 c) {
    switch (c) {
    case '/': case '\\': case ':': case '*': case '?': case '"': case '<': case '>': case '|': return true;
    default: return u_charType(c) == U_CONTROL_CHAR;
    }
}

bool isSpace(UChar32 c) {
    // White space that isn't a control character (those are hyphens by the time spaces are collapsed).
    return (U_GET_GC_MASK(c) & U_GC_Z_MASK) != 0;
}

// Forbidden characters become "-", runs of white space one space; invalid UTF-8 becomes U+FFFD.
std::string replacedCharacters(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inSpace = false;
    const auto length = static_cast<int32_t>(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(text.data(), i, length, c);
        // U8_NEXT moves past an ill-formed sequence and reports it as a negative value, so the
        // loop still advances.
        if (c < 0) c = 0xFFFD;
        if (isSpace(c)) {
            // The space is written when a run starts, and the rest of the run is skipped: "A:  B"
            // becomes "A- B".
            if (!inSpace) out += ' ';
            inSpace = true;
            continue;
        }
        inSpace = false;
        if (isForbidden(c))
            out += '-';
        else
            text::appendUTF8(out, static_cast<char32_t>(c));
    }
    return out;
}

}  // namespace

FolderStructure::FolderStructure(const catalog::LibrarySettings& settings)
    : pattern(settings.value(catalog::SettingKeys::folderStructure())),
      plainLetters(settings.value(catalog::SettingKeys::asciiFileNames())),
      limit(settings.value(catalog::SettingKeys::fileNameLimit())) {}

std::string FolderStructure::plainASCII(std::string_view name) {
    if (text::isASCII(name)) return std::string(name);
    // Transliterators are costly to make and not safe to share: one per thread, with the answers it gave.
    static thread_local std::unique_ptr<icu::Transliterator> toASCII = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
        // Without a transliterator this thread skips the Latin step, and a letter such as "é" ends
        // up as "_" instead of "e".
        if (U_FAILURE(status)) t.reset();
        return t;
    }();
    static thread_local std::unordered_map<std::string, std::string> answers;
    const std::string key(name);
    if (auto found = answers.find(key); found != answers.end()) return found->second;

    icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
    if (toASCII) toASCII->transliterate(text);
    std::string latin;
    text.toUTF8String(latin);
    std::string out;
    out.reserve(latin.size());
    const auto length = static_cast<int32_t>(latin.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(latin.data(), i, length, c);
        if (c >= 0 && c < 0x80)
            out += static_cast<char>(c);
        else
            out += '_';
    }
    // Bounds the memory of a long-lived thread: a full cache is dropped whole, then starts again
    // with this answer.
    if (answers.size() >= 50000) answers.clear();
    answers.emplace(key, out);
    return out;
}

std::string FolderStructure::shortened(std::string_view name, std::int64_t limit) {
    const auto starts = characterStarts(name);
    const std::size_t count = starts.size() - 1;
    // Past this check the name has more than `keep` characters, so starts[keep] is the offset of a
    // real character, the first one left out.
    if (limit <= 0 || count <= static_cast<std::size_t>(limit)) return std::string(name);
    const auto keep = static_cast<std::size_t>(limit);
    std::string_view cut = name.substr(0, starts[keep]);

    const auto length = static_cast<int32_t>(name.size());
    auto at = static_cast<int32_t>(starts[keep]);
    UChar32 next;
    U8_NEXT(name.data(), at, length, next);
    if (next >= 0 && (U_GET_GC_MASK(next) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) {
        // The cut falls inside a word: go back to the last space when that keeps at least half.
        for (std::size_t k = keep; k-- > 0;) {
            if (name.substr(starts[k], starts[k + 1] - starts[k]) != " ") continue;
            // With "The Long Road" and a limit of 10 the last space is at 8, and 16 >= 10 gives
            // "The Long". With a limit of 7 it is at 3, and 6 < 7 leaves "The Lon".
            if (2 * k >= keep) cut = name.substr(0, starts[k]);
            break;
        }
    }
    // The trim can leave nothing when the kept part is all punctuation; safeName turns that into
    // nullopt.
    return std::string(trimmed(cut, " -_.,:;("));
}

std::optional<std::string> FolderStructure::safeName(std::string_view name, bool plainLetters, std::int64_t limit) {
    std::string text = plainLetters ? plainASCII(name) : std::string(name);
    // Replacement must follow the ASCII folding, which can itself produce characters that are
    // forbidden in a name.
    text = replacedCharacters(text::normalizedNFC(text));
    // Trimming dots as well as spaces reduces "." and ".." to nothing, so neither can become a
    // path component.
    std::string_view view = trimmed(text, " .");
    if (view.size() > maxNameBytes) {
        // Steps back to a character boundary so that no character is split: 100 characters of 3
        // bytes each are cut to 66, which take 198 bytes. A first character longer than the limit
        // leaves nothing.
        const auto starts = characterStarts(view);
        std::size_t end = starts.size() - 1;
        while (end > 0 && starts[end] > maxNameBytes) --end;
        view = trimmed(view.substr(0, starts[end]), " .");
    }
    std::string result = limit > 0 ? shortened(view, limit) : std::string(view);
    if (result.empty()) return std::nullopt;
    return result;
}

std::string FolderStructure::indexText(double index) {
    // The bound keeps the cast to long long below in range, as that type ends near 9.22e18.
    if (!std::isfinite(index) || std::fabs(index) >= 9.2e18) return {};
    char buffer[64];
    const auto whole = static_cast<long long>(std::trunc(index));
    std::snprintf(buffer, sizeof buffer, "%02lld", whole);
    std::string text = buffer;
    if (index == std::floor(index)) return text;
    // For 2.5 the whole part is "02" and the fraction prints as "0.5"; skipping its leading zero
    // gives "02.5".
    std::snprintf(buffer, sizeof buffer, "%g", index - std::floor(index));
    return text + (buffer + 1);
}

std::string FolderStructure::tokenValue(std::string_view token, const BookMetadata& book) {
    if (token == "author") return book.authors.empty() ? "Unknown Author" : book.authors.front().name;
    if (token == "series") return book.seriesName.value_or("");
    if (token == "index") {
        // An index means nothing without its series, so it counts as empty then.
        if (!book.seriesName || !book.seriesIndex) return {};
        return indexText(*book.seriesIndex);
    }
    if (token == "title") return book.title.value_or("Untitled");
    if (token == "year") {
        if (!book.published) return {};
        const auto starts = characterStarts(*book.published);
        // Takes the first four characters, "2019" from "2019-05-01"; the minimum keeps a shorter
        // date within the bounds of `starts`.
        return book.published->substr(0, starts[std::min<std::size_t>(4, starts.size() - 1)]);
    }
    if (token == "language") return book.language.value_or("");
    return {};
}

std::vector<std::string> FolderStructure::folderNames(const BookMetadata& book) const {
    std::vector<std::string> names;
    std::size_t from = 0;
    while (from <= pattern.size()) {
        std::size_t slash = pattern.find('/', from);
        if (slash == std::string::npos) slash = pattern.size();
        // Splitting comes before filling, so a "/" inside a title or an author's name can't add a
        // level; safeName later makes it a hyphen.
        std::string text = pattern.substr(from, slash - from);
        from = slash + 1;
        // Leading, trailing and doubled slashes give empty levels, which are skipped.
        if (text.empty()) continue;

        bool emptied = false;
        for (const auto token : tokens) {
            const std::string braced = "{" + std::string(token) + "}";
            if (text.find(braced) == std::string::npos) continue;
            const std::string value = tokenValue(token, book);
            if (value.empty()) emptied = true;
            replaceAll(text, braced, value);
        }
        // Removes separators left around a missing value: without a series, "{index} - {title}"
        // fills to " - Harbour" and becomes "Harbour". Levels with all their values keep such
        // punctuation, for example a title in brackets.
        if (emptied) text = std::string(trimmed(text, " -_.,:;()[]"));
        if (auto name = safeName(text, plainLetters, limit)) names.push_back(std::move(*name));
    }
    return names;
}

std::string FolderStructure::fileTitle(const BookMetadata& book) const {
    // The second fallback covers a title that is present but empty, or is cleaned away entirely,
    // such as "...".
    return safeName(book.title.value_or("Untitled"), plainLetters, limit).value_or("Untitled");
}

BookPlace FolderStructure::place(const BookMetadata& book, const fs::path& root) const {
    BookPlace place{root, fileTitle(book)};
    // Appending an absolute path would replace the root; cleaned names hold no "/", so each one
    // only goes a level deeper. With no names the folder is the root itself.
    for (const auto& name : folderNames(book)) place.folder /= name;
    return place;
}

}  // namespace tomery::libraryfs
