/*
 * Holds one stored import event in memory, so that it can be read from the database, compared and
 * hashed. `selection` gives the statement text, `decode` turns one result row into a record, and
 * the two fetch calls hand back decoded records or the database error. The source paths stay one
 * line-separated text until `sourcePathList` splits them.
 */
#pragma once
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/ImportOutcome.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

// A row of "importEvents": what one import run did with one offered book.
struct ImportEvent {
    std::int64_t id = 0;
    std::int64_t jobID = 0;
    ImportOutcome outcome = ImportOutcome::added;
    std::string title;
    std::optional<std::string> detail;
    std::string sourcePaths;  // one path per line
    std::optional<std::int64_t> bookID;
    std::optional<std::string> hashes;  // one hash per line
    double createdAt = 0;
    bool trashed = false;

    static constexpr std::string_view tableName = "importEvents";
    static constexpr std::string_view primaryKey = "id";
    // The count must match the names: a larger one would still compile and pad the array with
    // empty column names.
    static constexpr std::array<std::string_view, 10> columns = {"id",     "jobID",  "outcome", "title",     "detail",
                                                                 "sourcePaths", "bookID", "hashes", "createdAt", "trashed"};

    static const std::string& selection();
    // An outcome code outside 0 to 3 fails the decode.
    static DbResult<ImportEvent> decode(const Row& row);
    static DbResult<std::vector<ImportEvent>> fetchAll(Connection& db, std::string_view clauses = {},
                                                       const Arguments& arguments = {});
    // The two layers keep a failed read (an error) apart from a read that found no row (an empty
    // optional).
    static DbResult<std::optional<ImportEvent>> fetchOne(Connection& db, std::int64_t id);

    // The source paths, empty lines dropped.
    std::vector<std::string> sourcePathList() const;

    bool operator==(const ImportEvent&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ImportEvent> {
    // Uses the same ten fields that `operator==` compares, so equal events hash alike; a field
    // left out of the comparison must not be added here.
    std::size_t operator()(const tomery::catalog::ImportEvent& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.jobID)
            .add(v.outcome)
            .add(v.title)
            .add(v.detail)
            .add(v.sourcePaths)
            .add(v.bookID)
            .add(v.hashes)
            .add(v.createdAt)
            .add(v.trashed)
            .value();
    }
};
