/*
 * Finds a row's value by column name and words the errors for absent, NULL, unknown-code or
 * mistyped columns. A lookup turns the name into an index in the shared name list, then into a
 * pointer to the row's own value.
 */
#include "Catalog/Database/Row.hpp"

#include <fmt/format.h>
#include <strings.h>

namespace tomery::catalog {

std::optional<std::size_t> ColumnNames::index(std::string_view name) const {
    // The exact pass covers the whole list first: with columns "ID" and "id", looking up "id"
    // gives 1, where the second pass alone would give 0.
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i] == name) return i;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (names_[i].size() == name.size() && strncasecmp(names_[i].data(), name.data(), name.size()) == 0) return i;
    return std::nullopt;
}

const DatabaseValue* Row::value(std::string_view column) const {
    auto index = columns_->index(column);
    // The pointer refers to this row's own storage, so it must not outlive the row.
    if (!index || *index >= values_.size()) return nullptr;
    return &values_[*index];
}

std::string Row::noColumnMessage(std::string_view column) {
    return fmt::format("The row has no column \"{}\".", column);
}

std::string Row::nullMessage(std::string_view column) {
    return fmt::format("The column \"{}\" is NULL where a value is required.", column);
}

std::string Row::unknownCodeMessage(std::string_view column, std::int64_t code) {
    return fmt::format("The column \"{}\" holds the unknown code {}.", column, code);
}

DatabaseError Row::typeMismatch(std::string_view column, const DatabaseValue& v, std::string_view type) {
    return DatabaseError::dataCorruption(
        fmt::format("The column \"{}\" holds {} where {} is expected.", column, v.debugDescription(), type));
}

}  // namespace tomery::catalog
