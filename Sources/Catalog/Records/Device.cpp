/*
 * Supplies the SELECT for "devices" and turns its rows into Device values. decode looks columns up
 * by name, so their order in the row doesn't matter to it.
 */
#include "Catalog/Records/Device.hpp"

#include "Catalog/Records/RecordSupport.hpp"

namespace tomery::catalog {

const std::string& Device::selection() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::string sql = detail::selectionOf(columns, tableName);
    return sql;
}

DbResult<Device> Device::decode(const Row& row) {
    RowDecoder d(row);
    Device r;
    r.id = d.required<std::int64_t>("id");
    r.serial = d.required<std::string>("serial");
    r.kind = d.required<std::string>("kind");
    r.name = d.required<std::string>("name");
    r.model = d.required<std::string>("model");
    r.personID = d.optional<std::int64_t>("personID");
    r.firstSeenAt = d.required<double>("firstSeenAt");
    r.lastSeenAt = d.required<double>("lastSeenAt");
    // The reads above give back plain values even when a column is wrong; finish tells whether
    // they can be used, so it comes before the return.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return r;
}

DbResult<std::vector<Device>> Device::fetchAll(Connection& db, std::string_view clauses, const Arguments& arguments) {
    return detail::fetchRecords<Device>(db, clauses, arguments);
}

}  // namespace tomery::catalog
