#pragma once
// Follows the rows of one fixed SQL text, or of one statement with bound values, through the view queries: `deliver`
// gets every delivered list, the first one included; a failed read delivers nothing. Nothing is called once the
// handle is gone. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Observation/StatementRequest.hpp"

#include <functional>
#include <string>
#include <vector>

namespace tomery::app {

template <class Request, class Record = typename Request::Value::value_type>
[[nodiscard]] catalog::ObservationHandle observeRequestRows(ViewQueries& queries, Request request,
                                                            std::function<void(std::vector<Record>)> deliver) {
    std::function<void(const ViewQueries::Result<Request>&)> onValue =
        [deliver = std::move(deliver)](const ViewQueries::Result<Request>& result) {
            if (result) deliver(**result);
        };
    return queries.follow(queries.key(std::move(request), queries.scheduler()), onValue, onValue);
}

template <class Record>
[[nodiscard]] catalog::ObservationHandle observeRows(ViewQueries& queries, std::string sql,
                                                     std::function<void(std::vector<Record>)> deliver) {
    return observeRequestRows(queries, catalog::FixedSQLRequest<Record>(std::move(sql)), std::move(deliver));
}

template <class Record>
[[nodiscard]] catalog::ObservationHandle observeRows(ViewQueries& queries, catalog::SQLFragment statement,
                                                     std::function<void(std::vector<Record>)> deliver) {
    return observeRequestRows(queries, catalog::StatementRequest<Record>(std::move(statement)), std::move(deliver));
}

}  // namespace tomery::app
