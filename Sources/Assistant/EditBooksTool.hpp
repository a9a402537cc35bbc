#pragma once
// The tool "edit_books": changes the details of books named by the selector, only the fields given (null clears
// one), as an edit in the app does: the book store keeps sort keys and the search index in line and the changed
// books' files follow through LibraryFiles. Up to 100 books are written inside the call, 50 per write; 101 to 5000
// run as the job "Editing N books", which answers at once with its id, writes 50 books per step with progress
// after each, and looks at its stop token between steps (a stopped job keeps the books it changed).
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"

#include <array>
#include <cstdint>
#include <string_view>

namespace tomery::assistant {

struct EditBooks {
    static constexpr std::int64_t selectionLimit = 5000;
    static constexpr std::int64_t directLimit = 100;
    static constexpr std::size_t batchSize = 50;
    // The detail arguments, in the order they apply.
    static constexpr std::array<std::string_view, 13> fields = {
        "title", "authors", "author_sort", "series", "series_index", "publisher", "published",
        "language", "summary", "isbn", "tags", "add_tags", "remove_tags"};
    // The fields that name one book's own value, checked in this order.
    static constexpr std::array<std::string_view, 3> oneBookFields = {"title", "isbn", "series_index"};
};

Tool editBooksSchema(const AssistantServices& services);

}  // namespace tomery::assistant
