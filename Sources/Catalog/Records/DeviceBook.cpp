#include "Catalog/Records/DeviceBook.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& DeviceBook::selection() {
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<DeviceBook> DeviceBook::decode(const Row& row) {
    RowDecoder d(row);
    DeviceBook r;
    r.deviceID = d.required<std::int64_t>("deviceID");
    r.path = d.required<std::string>("path");
    r.bookID = d.optional<std::int64_t>("bookID");
    r.title = d.required<std::string>("title");
    r.author = d.required<std::string>("author");
    r.fraction = d.optional<double>("fraction");
    r.lastReadAt = d.optional<double>("lastReadAt");
    r.fromStore = d.required<bool>("fromStore");
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<DeviceBook>> DeviceBook::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<DeviceBook>(db, clauses, arguments);
}

}  // namespace tomery::catalog
