#pragma once
// What recording one connection of a device found and did.
#include "Catalog/Records/OwnerBatch.hpp"

#include <cstdint>
#include <optional>

namespace tomery::catalog {

struct ConnectionRecord {
    std::int64_t books = 0;       // files recorded (one per path)
    std::int64_t inTomery = 0;    // of those, matched to a library book
    std::int64_t progressed = 0;  // reading-progress rows inserted or moved forward
    std::optional<OwnerBatch> assigned;  // the batch that gave the device's unowned books to its owner

    bool operator==(const ConnectionRecord&) const = default;
};

}  // namespace tomery::catalog
