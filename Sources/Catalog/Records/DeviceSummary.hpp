#pragma once
// One device as the lists of devices show it: its owner and how many files it held and how many books wait for it.
// Not a table: the rows of `everyDevice`, most recently seen first.
#include "Catalog/Database/Connection.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct DeviceSummary {
    std::int64_t id = 0;
    std::string name;
    std::string model;
    std::string kind;
    std::optional<std::int64_t> personID;
    std::optional<std::string> personName;
    bool personIsSelf = false;
    double lastSeenAt = 0;
    std::int64_t books = 0;    // files at its last connection, matched or not
    std::int64_t waiting = 0;  // queued books, those in Recently Deleted included

    static const std::string_view everyDeviceSQL;
    static DbResult<DeviceSummary> decode(const Row& row);
    static DbResult<std::vector<DeviceSummary>> everyDevice(Connection& db);

    bool operator==(const DeviceSummary&) const = default;
};

}  // namespace tomery::catalog
