/*
 * Loads rows of "books" and derives from them what other code needs: lists of tags and authors, a
 * metadata value, and shortened summaries. Authors and tags are each stored as one joined text and
 * split again on every call. The summary functions count characters as a reader sees them, not
 * bytes: they convert UTF-8 to ICU's UTF-16 text, find the character boundaries with
 * graphemeEnds(), cut at one of those offsets and convert back. They work on the text passed in
 * and leave the stored summary alone.
 */
#include "Catalog/Records/Book.hpp"

#include "Catalog/Records/RecordSupport.hpp"

#include <memory>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace tomery::catalog {

const std::string& Book::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

// Each name asked for here must also stand in the column list that selection() is built from.
// Errors surface only at finish(), so the half-filled book is not handed out before that.
DbResult<Book> Book::decode(const Row& row) {
    RowDecoder d(row);
    Book b;
    b.id = d.required<std::int64_t>("id");
    b.path = d.required<std::string>("path");
    b.fileSize = d.required<std::int64_t>("fileSize");
    b.fileModified = d.required<double>("fileModified");
    b.title = d.required<std::string>("title");
    b.sortTitle = d.required<std::string>("sortTitle");
    b.author = d.required<std::string>("author");
    b.authorSort = d.required<std::string>("authorSort");
    b.seriesName = d.optional<std::string>("seriesName");
    b.seriesIndex = d.optional<double>("seriesIndex");
    b.publisher = d.optional<std::string>("publisher");
    b.published = d.optional<std::string>("published");
    b.language = d.optional<std::string>("language");
    b.summary = d.optional<std::string>("summary");
    b.isbn = d.optional<std::string>("isbn");
    b.tagsText = d.required<std::string>("tagsText");
    b.coverState = d.enumeration<CoverState>("coverState", coverStateFromCode);
    b.addedAt = d.required<double>("addedAt");
    b.isMissing = d.required<bool>("isMissing");
    b.sourceID = d.optional<std::string>("sourceID");
    b.isManaged = d.required<bool>("isManaged");
    b.fileOutOfDate = d.required<bool>("fileOutOfDate");
    b.detailsVersion = d.required<std::int64_t>("detailsVersion");
    b.deletedAt = d.optional<double>("deletedAt");
    b.readState = d.enumeration<ReadState>("readState", readStateFromCode);
    b.readStartedAt = d.optional<double>("readStartedAt");
    b.readFinishedAt = d.optional<double>("readFinishedAt");
    b.readStateByHand = d.required<bool>("readStateByHand");
    b.authorSortName = d.optional<std::string>("authorSortName");
    b.asin = d.optional<std::string>("asin");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return b;
}

DbResult<std::vector<Book>> Book::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<Book>(db, clauses, arguments);
}

DbResult<std::optional<Book>> Book::fetchOne(Connection& db, std::int64_t id) {
    return detail::fetchByID<Book>(db, id);
}

// With ", " as separator, "a, b" gives "a" and "b", and "a, " gives "a" and an empty piece. The
// separator must not be empty: it would be found at 0 each time, nothing would be removed from the
// text, and the loop would not end.
std::vector<std::string> splitAtEvery(std::string_view text, std::string_view separator) {
    std::vector<std::string> pieces;
    if (text.empty()) return pieces;
    for (;;) {
        const auto at = text.find(separator);
        if (at == std::string_view::npos) {
            pieces.emplace_back(text);
            return pieces;
        }
        pieces.emplace_back(text.substr(0, at));
        text.remove_prefix(at + separator.size());
    }
}

std::vector<std::string> Book::tags() const { return splitAtEvery(tagsText, ", "); }

// Only an ampersand with a space on both sides separates names, so "A&B" stays one name.
std::vector<std::string> Book::authors() const { return splitAtEvery(author, " & "); }

metadata::BookMetadata Book::metadata() const {
    tomery::metadata::BookMetadata details;
    details.title = title;
    for (auto& name : authors()) details.authors.emplace_back(std::move(name));
    // The row holds one sort name, which belongs to the first author; with no authors there is
    // nothing to attach it to.
    if (!details.authors.empty()) details.authors.front().sortName = authorSortName;
    details.seriesName = seriesName;
    details.seriesIndex = seriesIndex;
    details.publisher = publisher;
    details.published = published;
    details.language = language;
    details.summary = summary;
    details.isbn = isbn;
    details.tags = tags();
    return details;
}

namespace {

constexpr std::int32_t summaryLimit = 20000;
// The minimum lies above the teaser length, so a teaser leaves out at least 81 characters and the
// boundary of character 420 exists whenever a teaser is made.
constexpr std::int32_t teaserMinimum = 501;
constexpr std::int32_t teaserLength = 420;
constexpr std::string_view ellipsis = "\u2026";

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Offsets (UTF-16) of the ends of the first `limit` user-perceived characters; fewer when the text is shorter.
std::vector<std::int32_t> graphemeEnds(const icu::UnicodeString& text, std::int32_t limit) {
    // Entry n - 1 is the offset just after character n, so it is also the length of the first n
    // characters. If ICU can't create the iterator the list is empty, which callers take for a
    // short text: clippedSummary() then returns the summary whole and summaryTeaser() returns
    // none.
    std::vector<std::int32_t> ends;
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return ends;
    it->setText(text);
    it->first();
    for (std::int32_t end = it->next(); end != icu::BreakIterator::DONE && static_cast<std::int32_t>(ends.size()) < limit;
         end = it->next())
        ends.push_back(end);
    return ends;
}

bool isWhitespace(UChar32 c) { return u_isUWhiteSpace(c) || c == 0x85 || c == 0x2028 || c == 0x2029; }

bool isTrimmed(UChar32 c) { return isWhitespace(c) || u_ispunct(c); }

}  // namespace

std::string Book::clippedSummary(std::string_view summary) {
    // A character takes at least one byte, so a text of at most 20000 bytes can't exceed the limit
    // and skips the costlier ICU pass.
    if (summary.size() <= static_cast<std::size_t>(summaryLimit)) return std::string(summary);
    const icu::UnicodeString text = unicode(summary);
    // One boundary beyond the limit is enough to tell a text that is too long from one of exactly
    // 20000 characters, without walking the rest.
    const auto ends = graphemeEnds(text, summaryLimit + 1);
    if (static_cast<std::int32_t>(ends.size()) <= summaryLimit) return std::string(summary);
    icu::UnicodeString head;
    text.extract(0, ends[summaryLimit - 1], head);
    return utf8(head) + std::string(ellipsis);
}

std::optional<std::string> Book::summaryTeaser(std::string_view summary) {
    if (summary.size() < static_cast<std::size_t>(teaserMinimum)) return std::nullopt;  // too few bytes, so too few characters
    const icu::UnicodeString text = unicode(summary);
    const auto ends = graphemeEnds(text, teaserMinimum);
    if (static_cast<std::int32_t>(ends.size()) < teaserMinimum) return std::nullopt;

    // The first 420 characters, cut before the last whitespace character among them.
    std::int32_t keep = ends[teaserLength - 1];
    // Walks back from character 420 to the nearest whitespace and cuts in front of it. If
    // character 415 is the last whitespace, 414 characters are kept. Without any whitespace the
    // cut stays after character 420, inside the long word.
    for (std::int32_t i = teaserLength - 1; i >= 0; --i) {
        // Character i starts where the one before it ends; the first has no predecessor and starts
        // at 0.
        const std::int32_t start = i == 0 ? 0 : ends[i - 1];
        if (isWhitespace(text.char32At(start))) {
            keep = start;
            break;
        }
    }
    std::int32_t begin = 0;
    std::int32_t end = keep;
    while (begin < end && isTrimmed(text.char32At(begin))) begin += U16_LENGTH(text.char32At(begin));
    // Drops whitespace and punctuation before the ellipsis, so a cut after "He left," reads "He
    // left…". Stepping back by code point keeps a surrogate pair in one piece.
    while (end > begin) {
        const std::int32_t previous = text.moveIndex32(end, -1);
        if (!isTrimmed(text.char32At(previous))) break;
        end = previous;
    }
    icu::UnicodeString kept;
    text.extract(begin, end - begin, kept);
    return utf8(kept) + std::string(ellipsis);
}

}  // namespace tomery::catalog
