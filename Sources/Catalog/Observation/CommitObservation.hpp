#pragma once
// The plainest observation of a table: `onChange` is called after every commit on the writer whose writes reached
// the table (directly, through a trigger or a cascade), on the committing thread, which still holds the writer; it
// must only hand the news on. Ends with the handle. Used by the stores whose background workers follow a queue.
#include "Catalog/Database/DatabaseWriter.hpp"
#include "Catalog/Observation/ObservationHandle.hpp"

#include <functional>
#include <memory>
#include <string>

namespace tomery::catalog {

[[nodiscard]] ObservationHandle observeCommits(const std::shared_ptr<DatabaseWriter>& database, std::string table,
                                               std::function<void()> onChange);

}  // namespace tomery::catalog
