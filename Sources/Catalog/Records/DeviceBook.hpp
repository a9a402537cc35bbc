#pragma once
// One file a device held at its last connection: a row of "deviceBooks", matched to a library book where it
// could be.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/SQLFragment.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

struct DeviceBook {
    std::int64_t deviceID = 0;
    std::string path;
    std::optional<std::int64_t> bookID;
    std::string title;
    std::string author;
    std::optional<double> fraction;
    std::optional<double> lastReadAt;
    bool fromStore = false;

    // Which of a device's files its page lists: all, those matched to a library book, the others.
    enum class Shown { all, inTomery, notInTomery };
    static constexpr std::array<Shown, 3> allShown = {Shown::all, Shown::inTomery, Shown::notInTomery};
    static std::string_view shownText(Shown shown);
    static std::optional<Shown> shownFromText(std::string_view text);

    // The condition that picks the device's files for the choice (no order, no limit).
    static SQLFragment whereShown(std::int64_t deviceID, Shown shown);
    // SELECT count(*) of those files.
    static SQLFragment countShown(std::int64_t deviceID, Shown shown);
    // At most `limit` of those files, by title without regard to ASCII case.
    static SQLFragment shownRows(std::int64_t deviceID, Shown shown, std::int64_t limit);

    static constexpr std::string_view tableName = "deviceBooks";
    static constexpr std::array<std::string_view, 8> columns = {"deviceID", "path", "bookID", "title", "author", "fraction", "lastReadAt", "fromStore"};

    static const std::string& selection();
    static DbResult<DeviceBook> decode(const Row& row);
    static DbResult<std::vector<DeviceBook>> fetchAll(Connection& db, std::string_view clauses = {},
                                                  const Arguments& arguments = {});

    bool operator==(const DeviceBook&) const = default;
};

}  // namespace tomery::catalog

// Hashes every field in declaration order.
template <>
struct std::hash<tomery::catalog::DeviceBook> {
    std::size_t operator()(const tomery::catalog::DeviceBook& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.deviceID)
            .add(v.path)
            .add(v.bookID)
            .add(v.title)
            .add(v.author)
            .add(v.fraction)
            .add(v.lastReadAt)
            .add(v.fromStore)
            .value();
    }
};
