/*
 * Gives names to the book details and moves their values between metadata records. The fixed names
 * sit in one constant table: the enumerator's value picks the row directly, while turning a raw
 * name back into a field searches the same rows. Reading a value as text and copying it between
 * records are two separate switches over the field. A new field therefore needs an enumerator, a
 * table row in the same position and a case in both switches. No call changes shared state.
 */
#include "Catalog/Records/BookField.hpp"

#include "Catalog/Settings/SeriesStyle.hpp"

namespace tomery::catalog {

namespace {

struct FieldInfo {
    BookField field;
    std::string_view raw;
    std::string_view label;
};

// The rows stand in the order of the enumerators, because info() uses the enumerator's value as
// the index: BookField::series has the value 2 and must find the third row. A row out of place
// would give another field's names without any error.
constexpr std::array<FieldInfo, 9> fields = {{
    {BookField::title, "title", "Title"},
    {BookField::authors, "authors", "Author"},
    {BookField::series, "series", "Series"},
    {BookField::publisher, "publisher", "Publisher"},
    {BookField::published, "published", "Published"},
    {BookField::language, "language", "Language"},
    {BookField::summary, "summary", "Description"},
    {BookField::isbn, "isbn", "ISBN"},
    {BookField::tags, "tags", "Tags"},
}};

const FieldInfo& info(BookField field) { return fields[static_cast<std::size_t>(field)]; }

template <class T>
std::string joined(const std::vector<T>& items, std::string_view separator, auto&& textOf) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The first item gets no separator, so a single item comes out bare and an empty list
        // gives empty text.
        if (i) out += separator;
        out += textOf(items[i]);
    }
    return out;
}

}  // namespace

std::string_view rawValue(BookField field) { return info(field).raw; }

std::optional<BookField> bookFieldFromRawValue(std::string_view raw) {
    for (const auto& f : fields)
        if (f.raw == raw) return f.field;
    return std::nullopt;
}

std::string_view label(BookField field) { return info(field).label; }

std::string text(const metadata::BookMetadata& d, BookField field, std::string_view locale) {
    switch (field) {
        case BookField::title: return d.title.value_or("");
        case BookField::authors:
            return joined(d.authors, " & ", [](const metadata::BookAuthor& a) -> const std::string& { return a.name; });
        case BookField::series:
            // The name decides: an index without a name gives empty text.
            if (!d.seriesName) return {};
            if (!d.seriesIndex) return *d.seriesName;
            return *d.seriesName + " #" + seriesIndexText(*d.seriesIndex, locale);
        case BookField::publisher: return d.publisher.value_or("");
        case BookField::published: return d.published.value_or("");
        case BookField::language: return d.language.value_or("");
        case BookField::summary: return d.summary.value_or("");
        case BookField::isbn: return d.isbn.value_or("");
        case BookField::tags: return joined(d.tags, ", ", [](const std::string& t) -> const std::string& { return t; });
    }
    // Reached just for a value that is none of the enumerators, such as one made by a cast.
    return {};
}

void copyValue(const metadata::BookMetadata& source, metadata::BookMetadata& target, BookField field) {
    switch (field) {
        case BookField::title: target.title = source.title; break;
        case BookField::authors: target.authors = source.authors; break;
        // Name and index move together, so the target can't keep its old index beside a new name.
        case BookField::series:
            target.seriesName = source.seriesName;
            target.seriesIndex = source.seriesIndex;
            break;
        case BookField::publisher: target.publisher = source.publisher; break;
        case BookField::published: target.published = source.published; break;
        case BookField::language: target.language = source.language; break;
        case BookField::summary: target.summary = source.summary; break;
        case BookField::isbn: target.isbn = source.isbn; break;
        case BookField::tags: target.tags = source.tags; break;
    }
}

}  // namespace tomery::catalog
