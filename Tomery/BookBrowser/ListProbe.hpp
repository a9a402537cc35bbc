#pragma once
// Told about the rows of each place the book browser loads: the first screen (not complete), then the whole list
// (complete). Scripted runs give one; ordinary use has none. GUI thread.
#include "Tomery/BookList/BookRows.hpp"

#include "Catalog/Queries/BookFilter.hpp"

namespace tomery::app {

class ListProbe {
public:
    virtual ~ListProbe() = default;
    virtual void report(const catalog::BookFilter& filter, const BookRows& rows, bool complete) = 0;
};

}  // namespace tomery::app
