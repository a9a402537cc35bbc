/*
 * Turns a database row into a file record, with the size and modification time gathered in its
 * stamp.
 */
#include "Catalog/Records/BookFileInfo.hpp"

namespace tomery::catalog {

DbResult<BookFileInfo> BookFileInfo::decode(const Row& row) {
    RowDecoder d(row);
    BookFileInfo f;
    f.format = d.required<std::string>("format");
    f.path = d.required<std::string>("path");
    f.stamp.size = d.required<std::int64_t>("size");
    f.stamp.modified = d.required<double>("modified");
    f.sourceHash = d.optional<std::string>("sourceHash");
    // The fields count as read once finish() reports no error.
    if (auto s = d.finish(); !s) return std::unexpected(s.error());
    return f;
}

}  // namespace tomery::catalog
