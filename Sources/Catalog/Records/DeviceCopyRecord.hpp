#pragma once
// One copy of a book on one e-reader, as "deviceCopies" keeps it.
#include <cstdint>
#include <string>

namespace tomery::catalog {

struct DeviceCopyRecord {
    std::int64_t deviceID = 0;
    std::string path;
    double copiedAt = 0;

    bool operator==(const DeviceCopyRecord&) const = default;
};

}  // namespace tomery::catalog
