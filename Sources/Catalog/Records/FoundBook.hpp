#pragma once
// One book file a device's driver reports at a connection, before it is recorded.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct FoundBook {
    std::string path;  // relative to the device's root, as the driver reports it
    std::string title;
    std::string author;
    std::optional<double> fraction;
    std::optional<double> lastReadAt;  // seconds since 1970
    bool fromStore = false;

    // The key two paths on a device are the same under: canonical composition (NFC), then full lower-casing.
    static std::string pathKey(std::string_view path);
    // One entry per path key, the first of each group, in the given order; `keys`, when given, receives the kept
    // entries' path keys in the same order.
    static std::vector<FoundBook> uniqueByPath(const std::vector<FoundBook>& books,
                                               std::vector<std::string>* keys = nullptr);

    bool operator==(const FoundBook&) const = default;
};

}  // namespace tomery::catalog
