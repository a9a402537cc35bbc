#pragma once
// A piece of SQL: exact text with "?" placeholders and the values bound to them, in order. Outside values only
// ever enter as bound values; the text is built from fixed pieces and quoted column names.
//
//   SQLFragment f = SQLFragment::bookColumn("seriesName");   // "books"."seriesName"
//   f.append(" = ").appendValue(name);                       // "books"."seriesName" = ?   [name]
#include "Catalog/Database/DatabaseValue.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct SQLFragment {
    std::string text;
    Arguments arguments;

    SQLFragment() = default;
    explicit SQLFragment(std::string text, Arguments arguments = {})
        : text(std::move(text)), arguments(std::move(arguments)) {}

    // "books"."name": a column of the books table.
    static SQLFragment bookColumn(std::string_view name);

    SQLFragment& append(std::string_view exactText);
    SQLFragment& append(const SQLFragment& other);
    // A "?" with the value bound.
    SQLFragment& appendValue(DatabaseValue value);
    SQLFragment& appendBookColumn(std::string_view name);

    bool empty() const { return text.empty(); }

    // The fragments joined by `separator`, their values in the same order.
    static SQLFragment joined(const std::vector<SQLFragment>& parts, std::string_view separator);

    bool operator==(const SQLFragment&) const = default;
};

}  // namespace tomery::catalog
