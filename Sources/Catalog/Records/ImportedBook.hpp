#pragma once
#include "Catalog/Records/FileStamp.hpp"
#include "Metadata/BookMetadata.hpp"

#include <string>

namespace tomery::catalog {

// One book file a folder scan found, with the details read from it.
struct ImportedBook {
    std::string path;  // absolute; the key of its "books" row
    FileStamp stamp;   // when the file was read
    metadata::BookMetadata metadata;

    bool operator==(const ImportedBook&) const = default;
};

}  // namespace tomery::catalog
