#pragma once
// Indexes queued long descriptions in the background. Not active yet: start() does nothing.
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/SummaryIndexStore.hpp"

#include <chrono>
#include <memory>

namespace tomery::catalog {

class SummaryIndexer {
public:
    SummaryIndexer(std::shared_ptr<SummaryIndexStore> store, std::shared_ptr<JobStore> jobs,
                   std::chrono::milliseconds settle)
        : store_(std::move(store)), jobs_(std::move(jobs)), settle_(settle) {}

    void start() {}

private:
    std::shared_ptr<SummaryIndexStore> store_;
    std::shared_ptr<JobStore> jobs_;
    std::chrono::milliseconds settle_;
};

}  // namespace tomery::catalog
