#pragma once
// A catalog on a temporary data directory with hand-driven executors and clock, for the observation tests.
#include "CatalogTestSupport.hpp"
#include "TestSupport.hpp"

#include "Catalog/Observation/ManualClock.hpp"
#include "Catalog/Observation/QueryObservation.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace catalogtest {

struct ObservationRig {
    testsupport::TempDir dir;
    std::shared_ptr<DatabasePool> db = openCatalog(dir.path());
    std::shared_ptr<ManualExecutor> fetches = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualExecutor> main = std::make_shared<ManualExecutor>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
    std::shared_ptr<UserEdits> edits = std::make_shared<UserEdits>();
    ObservationRuntime runtime{fetches, clock};

    static std::shared_ptr<DatabasePool> openCatalog(const std::filesystem::path& folder) {
        auto pool = TomeryDatabase::open(folder);
        EXPECT_TRUE(pool) << pool.error().description();
        return pool ? *pool : nullptr;
    }
    // Runs the posted reads and main-thread work until nothing is left.
    void settle() {
        while (fetches->runPending() + main->runPending() > 0) {}
    }
    // Lets `seconds` pass in 10 ms steps, settling after each.
    void pass(double seconds) {
        for (int i = 0, n = static_cast<int>(seconds * 100 + 0.5); i < n; ++i) {
            clock->advance(0.01);
            settle();
        }
    }
    void setTitle(std::int64_t id, const std::string& title) {
        exec(*db, "UPDATE \"books\" SET \"title\" = ? WHERE \"id\" = ?", {title, id});
    }
};

}  // namespace catalogtest
