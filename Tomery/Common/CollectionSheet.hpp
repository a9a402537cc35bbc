#pragma once
// Which smart-collection sheet a library window presents: a new collection for a search text, or editing or
// renaming an existing one. Equal when the case and its value are equal. The window keys the sheet it shows by
// `identity`: "new" for every new collection, "edit <id>" and "rename <id>" for the others.
#include "Catalog/Records/SmartCollection.hpp"

#include <string>
#include <variant>

namespace tomery::app {

struct CollectionSheet {
    struct New { std::string search; bool operator==(const New&) const = default; };
    struct Edit { catalog::SmartCollection collection; bool operator==(const Edit&) const = default; };
    struct Rename { catalog::SmartCollection collection; bool operator==(const Rename&) const = default; };

    std::variant<New, Edit, Rename> value;

    bool operator==(const CollectionSheet&) const = default;

    std::string identity() const {
        if (const auto* edit = std::get_if<Edit>(&value)) return "edit " + std::to_string(edit->collection.id);
        if (const auto* rename = std::get_if<Rename>(&value)) return "rename " + std::to_string(rename->collection.id);
        return "new";
    }
    // "New Collection", "Edit Collection" or "Rename Collection".
    const char* title() const {
        if (std::holds_alternative<Edit>(value)) return "Edit Collection";
        if (std::holds_alternative<Rename>(value)) return "Rename Collection";
        return "New Collection";
    }
};

}  // namespace tomery::app
