/*
 * Holds a book's details as editable text and works out what the user changed. The constructor
 * fills the text fields from a Book, and detailsEdit() later compares an edited draft with the
 * original one, setting only the fields that differ. Authors and tags are compared once more after
 * parsing, so a change of spacing between author names alone produces no edit.
 */
#include "Catalog/Records/BookDraft.hpp"

#include "Catalog/Settings/SortRules.hpp"
#include "Metadata/TextTools.hpp"

#include <charconv>

namespace tomery::catalog {

namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (const auto& item : items) {
        if (!text.empty()) text += separator;
        text += item;
    }
    return text;
}

std::string_view trimmedLine(std::string_view text) { return metadata::text::trim(text, false); }

}  // namespace

BookDraft::BookDraft(const Book& book)
    : title(book.title),
      authors(joined(book.authors(), " & ")),
      sortName(book.authorSortName.value_or("")),
      series(book.seriesName.value_or("")),
      number(book.seriesIndex ? numberText(*book.seriesIndex) : ""),
      publisher(book.publisher.value_or("")),
      published(book.published.value_or("")),
      language(book.language.value_or("")),
      isbn(book.isbn.value_or("")),
      tags(joined(book.tags(), ", ")) {
    if (!book.summary) return;
    summaryLength = static_cast<std::int64_t>(book.summary->size());
    // The limit is in bytes. A longer summary is not copied into the draft, and detailsEdit()
    // skips the summary of such a draft; otherwise the empty text could replace the stored one.
    summaryEditable = book.summary->size() <= summaryLimit;
    if (summaryEditable) summary = *book.summary;
}

// Six significant digits without trailing zeros: 1.0 becomes "1" and 2.5 stays "2.5". The text can
// be rounded, but detailsEdit() compares texts, so an untouched number is not written back.
std::string BookDraft::numberText(double index) {
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof buffer, index, std::chars_format::general, 6);
    return std::string(buffer, written.ptr);
}

// The outer optional is empty for unreadable text, the inner one for a blank field. A comma is
// taken as the decimal point, so "1,5" is read as "1.5".
std::optional<std::optional<double>> BookDraft::readNumber(std::string_view text) {
    std::string cleaned(trimmedLine(text));
    if (cleaned.empty()) return std::optional<double>();
    for (auto& c : cleaned)
        if (c == ',') c = '.';
    const auto value = metadata::text::finiteNumber(cleaned);
    if (!value) return std::nullopt;
    return std::optional<double>(*value);
}

// Splits at every ampersand, with or without spaces around it, and drops empty names: "A&&B" gives
// "A" and "B".
std::vector<std::string> BookDraft::authorNames(std::string_view authors) {
    std::vector<std::string> names;
    while (true) {
        const auto amp = authors.find('&');
        const auto name = trimmedLine(authors.substr(0, amp));
        if (!name.empty()) names.emplace_back(name);
        if (amp == std::string_view::npos) break;
        authors.remove_prefix(amp + 1);
    }
    return names;
}

std::string BookDraft::suggestedSortName() const {
    const auto names = authorNames(authors);
    return names.empty() ? std::string() : SortRules::lastNameFirst(names.front());
}

DetailsEdit BookDraft::detailsEdit(const BookDraft& original, const BookDraft& edited) {
    DetailsEdit edit;
    if (edited.title != original.title && !trimmedLine(edited.title).empty()) edit.title = edited.title;
    if (edited.authors != original.authors) {
        auto names = authorNames(edited.authors);
        if (names != authorNames(original.authors)) edit.authors = std::move(names);
    }
    // An emptied field is passed on as a set but empty string, which differs from a field left
    // unset because nothing changed.
    const auto text = [](const std::string& from, const std::string& to, std::optional<std::optional<std::string>>& field) {
        if (to != from) field = std::optional<std::string>(to);
    };
    text(original.sortName, edited.sortName, edit.authorSortName);
    text(original.series, edited.series, edit.series);
    if (edited.number != original.number) {
        // Blank text sets the field to an absent number; unreadable text leaves it unset, so no
        // change of number is passed on.
        if (auto number = readNumber(edited.number)) edit.seriesIndex = *number;
    }
    text(original.publisher, edited.publisher, edit.publisher);
    text(original.published, edited.published, edit.published);
    text(original.language, edited.language, edit.language);
    text(original.isbn, edited.isbn, edit.isbn);
    if (edited.tags != original.tags) {
        auto tags = normalizedTags({edited.tags});
        if (tags != normalizedTags({original.tags})) edit.tags = std::move(tags);
    }
    if (edited.summaryEditable) text(original.summary, edited.summary, edit.summary);
    return edit;
}

}  // namespace tomery::catalog
