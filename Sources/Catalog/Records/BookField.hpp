#pragma once
// The nine book details an AI fix may change, with the label and text each is shown and compared under and the
// rule that copies it from one record to another.
#include "Metadata/BookMetadata.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::catalog {

enum class BookField { title, authors, series, publisher, published, language, summary, isbn, tags };

inline constexpr std::array<BookField, 9> allBookFields = {
    BookField::title,    BookField::authors, BookField::series, BookField::publisher, BookField::published,
    BookField::language, BookField::summary, BookField::isbn,   BookField::tags};

// The case name ("title", "authors", …).
std::string_view rawValue(BookField field);
// Exact, case-sensitive match of the case names.
std::optional<BookField> bookFieldFromRawValue(std::string_view raw);
// "Title", "Author", "Series", "Publisher", "Published", "Language", "Description", "ISBN", "Tags".
std::string_view label(BookField field);

// The field's text: empty for an absent value; authors joined with " & ", tags with ", "; a series as its name,
// then " #" and the number in the locale's number style when there is one. `locale` names an ICU locale; empty
// means the current one.
std::string text(const metadata::BookMetadata& details, BookField field, std::string_view locale = {});
// Replaces the target's value of the field with the source's, an absent value included.
void copyValue(const metadata::BookMetadata& source, metadata::BookMetadata& target, BookField field);

}  // namespace tomery::catalog
