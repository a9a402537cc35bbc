#pragma once
// The rows of a book list, shared rather than copied between the view that hands them over, the list driver's
// latest inputs and its state. Reads like a constant vector; two are equal when they share the same rows (no
// comparison) or hold equal rows. A plain value.
#include "Catalog/Records/BookRow.hpp"

#include <memory>
#include <vector>

namespace tomery::app {

class BookRows {
public:
    using Rows = std::vector<catalog::BookRow>;

    BookRows() = default;
    BookRows(Rows rows) : rows_(std::make_shared<const Rows>(std::move(rows))) {}
    BookRows(std::shared_ptr<const Rows> rows) : rows_(std::move(rows)) {}

    const Rows& vector() const { return rows_ ? *rows_ : empty_; }
    operator const Rows&() const { return vector(); }

    std::size_t size() const { return vector().size(); }
    bool empty() const { return vector().empty(); }
    const catalog::BookRow& operator[](std::size_t i) const { return vector()[i]; }
    Rows::const_iterator begin() const { return vector().begin(); }
    Rows::const_iterator end() const { return vector().end(); }

    friend bool operator==(const BookRows& a, const BookRows& b) {
        return a.rows_ == b.rows_ || a.vector() == b.vector();
    }

private:
    inline static const Rows empty_;
    std::shared_ptr<const Rows> rows_;
};

}  // namespace tomery::app
