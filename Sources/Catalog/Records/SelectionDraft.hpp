#pragma once
// The editable details of several books at once: the shared details when editing started, the text of five fields,
// and the tags to take off and to put on every book. A field the books disagree on ("Mixed") changes only when
// something other than spaces is typed into it; a shared field changes only when its text differs from the shared
// value. Pure values; no call fails.
#include "Catalog/Observation/SharedDetails.hpp"
#include "Catalog/Records/DetailsEdit.hpp"

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SelectionDraft {
    SharedDetails original;
    std::string authors;
    std::string series;
    std::string publisher;
    std::string published;
    std::string language;
    std::set<std::string> removed;  // tags of `original` to take off every book
    std::vector<std::string> added;  // tags to put on every book, in the order entered
    std::string newTag;             // typed, not added yet

    // The draft of SharedDetails::empty().
    SelectionDraft() = default;
    // Each field the shared text; empty when mixed or when no book has a value.
    explicit SelectionDraft(SharedDetails shared);

    // Whether a field changes, and to what: none leaves it alone.
    static std::optional<std::string> change(const std::string& text, const SharedDetails::Value& original);
    // The edit for every selected book; removeTags in ascending order. Never sets title, sort name, series index,
    // ISBN, summary or the whole tag list.
    DetailsEdit detailsEdit() const;

    // Strikes the tag of `original` or takes the strike back (exact match).
    void toggleRemoved(const std::string& name);
    // Drops every added entry equal to `name` (exact match).
    void dropAdded(const std::string& name);
    // Adds the cleaned names of `newTag`, skipping those already added in any case; each takes back a removal of
    // the same name in any case. Empties `newTag`.
    void addTypedTags();

    bool operator==(const SelectionDraft&) const = default;
};

}  // namespace tomery::catalog
