#pragma once
// What an OPF package document says: the book's details, its cover image and its reading order.
#include <optional>
#include <string>
#include <vector>

#include "Metadata/BookMetadata.hpp"

namespace tomery::metadata {

struct OPFDocument {
    BookMetadata metadata;
    // As written in the manifest: relative to the package document, not percent-decoded.
    std::optional<std::string> coverHref;
    // Hrefs of the spine's items in spine order.
    std::vector<std::string> spine;
};

}  // namespace tomery::metadata
