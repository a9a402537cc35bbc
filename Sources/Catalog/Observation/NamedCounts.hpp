#pragma once
// The sidebar's series or tag list as an observed request: one fixed statement per kind, read whole after every
// change of the tables it reads.
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Queries/NamedCount.hpp"

#include <vector>

namespace tomery::catalog {

struct NamedCounts : WholeFetchRequest<std::vector<NamedCount>> {
    enum class Kind { series, tags };

    Kind kind = Kind::series;

    explicit NamedCounts(Kind kind) : kind(kind) {}

    const std::string& sql() const { return kind == Kind::series ? NamedCount::seriesQuery() : NamedCount::tagsQuery(); }
    DbResult<DatabaseRegion> region(Connection& connection) const { return statementRegion(connection, sql()); }
    DbResult<std::vector<NamedCount>> fetch(Connection& connection) const {
        return connection.fetchRecords<NamedCount>(sql());
    }
    bool operator==(const NamedCounts& other) const { return kind == other.kind; }
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::NamedCounts> {
    std::size_t operator()(const tomery::catalog::NamedCounts& r) const noexcept {
        return std::hash<int>{}(static_cast<int>(r.kind));
    }
};
