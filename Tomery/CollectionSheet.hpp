#pragma once
// Which smart-collection sheet a library window presents: a new collection for a search text, or editing or
// renaming an existing one. Equal when the case and its value are equal.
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
};

}  // namespace tomery::app
