#pragma once
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Records/CoverState.hpp"
#include "Metadata/BookMetadata.hpp"

#include <string>
#include <vector>

namespace tomery::catalog {

// One book as an import hands it to the catalog: its files are already in the library folder.
struct ManagedBook {
    std::string sourceID;                  // what the import offered the book as; unique among books
    std::vector<std::string> sourcePaths;  // the files' paths before the import copied them
    std::vector<BookFileInfo> files;       // main file first; never empty when saved
    metadata::BookMetadata metadata;
    double addedAt = 0;
    CoverState coverState = CoverState::pending;
    bool fileOutOfDate = false;  // the main file still needs the catalog's details written into it

    bool operator==(const ManagedBook&) const = default;
};

}  // namespace tomery::catalog
