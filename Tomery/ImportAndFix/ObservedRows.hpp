#pragma once
// Follows the rows of one fixed SQL text through the view queries: `deliver` gets every delivered list, the first
// one included; a failed read delivers nothing. Nothing is called once the handle is gone. GUI thread only.
#include "Tomery/BookList/ViewQueries.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/ObservationHandle.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tomery::app {

template <class Record>
[[nodiscard]] catalog::ObservationHandle observeRows(ViewQueries& queries, std::string sql,
                                                     std::function<void(std::vector<Record>)> deliver) {
    using Request = catalog::FixedSQLRequest<Record>;
    std::function<void(const ViewQueries::Result<Request>&)> onValue =
        [deliver = std::move(deliver)](const ViewQueries::Result<Request>& result) {
            if (result) deliver(**result);
        };
    return queries.follow(queries.key(Request(std::move(sql)), queries.scheduler()), onValue, onValue);
}

}  // namespace tomery::app
