#pragma once
// Follows one observed request through the view queries: `take` gets every delivered value on the GUI thread; a
// failed read is dropped (the view keeps what it showed). Nothing is called once the handle is gone.
#include "Tomery/Common/ViewQueries.hpp"

#include <functional>

namespace tomery::app {

template <class Request>
[[nodiscard]] catalog::ObservationHandle followRequest(ViewQueries& queries, Request request,
                                                       std::function<void(const typename Request::Value&)> take) {
    auto onValue = [take = std::move(take)](const ViewQueries::Result<Request>& result) {
        if (result) take(**result);
    };
    return queries.follow(queries.key(std::move(request), queries.scheduler()),
                          std::function<void(const ViewQueries::Result<Request>&)>(onValue),
                          std::function<void(const ViewQueries::Result<Request>&)>(onValue));
}

}  // namespace tomery::app
