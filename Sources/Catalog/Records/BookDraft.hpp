#pragma once
// The editable copy of one book's details: every field is text, so a form can bind a text field to each; numbers
// and lists become text when the draft is made and are read back only when an edit is asked for. The edit from an
// original draft to an edited one names only the fields whose text changed, so a change that reached the book from
// elsewhere meanwhile survives unless the user changed that same field. Pure values; no call fails.
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/DetailsEdit.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct BookDraft {
    // A summary longer than this many UTF-8 bytes is not copied into the draft and can't be edited.
    static constexpr std::size_t summaryLimit = 20000;

    std::string title;
    std::string authors;   // the names joined with " & "
    std::string sortName;  // the first author's own sort name; empty when the book has none
    std::string series;
    std::string number;  // the series index as "%g" writes it
    std::string publisher;
    std::string published;
    std::string language;
    std::string isbn;
    std::string tags;  // joined with ", "
    std::string summary;
    bool summaryEditable = true;
    std::int64_t summaryLength = 0;  // in UTF-8 bytes

    // The empty draft.
    BookDraft() = default;
    explicit BookDraft(const Book& book);

    // The change from `original` to `edited`; equal to DetailsEdit{} when no field changed in a way that counts.
    static DetailsEdit detailsEdit(const BookDraft& original, const BookDraft& edited);
    // An authors text as names: split at every "&", each trimmed of spaces and tabs, empty ones dropped, in order.
    static std::vector<std::string> authorNames(std::string_view authors);
    // The first author last name first ("Doe, Jane"); empty without authors.
    std::string suggestedSortName() const;
    // A series index as text: at most six significant digits, no trailing zeros ("2.5", "1.23457e+06"), in any
    // locale.
    static std::string numberText(double index);
    // A series number as typed, read back: spaces and tabs trimmed, "," read as "."; none when it doesn't read.
    // An empty text reads as "no number" (an empty inner value).
    static std::optional<std::optional<double>> readNumber(std::string_view text);

    bool operator==(const BookDraft&) const = default;
};

}  // namespace tomery::catalog
