/*
 * Builds SQL text and its bound values side by side: whatever is appended goes to the end of both,
 * so the nth "?" belongs to the nth argument.
 */
#include "Catalog/Queries/SQLFragment.hpp"

namespace tomery::catalog {

SQLFragment SQLFragment::bookColumn(std::string_view name) {
    SQLFragment f;
    f.appendBookColumn(name);
    return f;
}

// Adds no value: a "?" placeholder in this text would take the argument meant for a later one.
SQLFragment& SQLFragment::append(std::string_view exactText) {
    text += exactText;
    return *this;
}

SQLFragment& SQLFragment::append(const SQLFragment& other) {
    text += other.text;
    arguments.insert(arguments.end(), other.arguments.begin(), other.arguments.end());
    return *this;
}

SQLFragment& SQLFragment::appendValue(DatabaseValue value) {
    text += '?';
    arguments.push_back(std::move(value));
    return *this;
}

SQLFragment& SQLFragment::appendBookColumn(std::string_view name) {
    text += "\"books\".\"";
    text += name;
    text += '"';
    return *this;
}

SQLFragment SQLFragment::joined(const std::vector<SQLFragment>& parts, std::string_view separator) {
    SQLFragment out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // An empty part still gets its separator.
        if (i) out.append(separator);
        out.append(parts[i]);
    }
    return out;
}

}  // namespace tomery::catalog
