#pragma once
// The start-up and library-load benchmark of "--measure --library FOLDER": the time from the process's start to
// the first library window, a full import of the folder, the long-description index catching up and six catalog
// searches, then what the hang watchdog saw, printed as one block of "name value" lines; then the app quits. A
// failed import or search prints only "measure_failed " and the error. The start time comes from the kernel's
// process table; when it can't be read the start-up time prints -1. GUI thread.
#include "Tomery/App/HangWatchdog.hpp"
#include "Tomery/Common/ProcessStart.hpp"
#include "ScriptedRunSteps.hpp"

#include "Catalog/Queries/CatalogBenchmarks.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Import/LibraryImporter.hpp"

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::app {

struct MeasureRun {
    // The fixture novel's title word and the searches built from it.
    static constexpr std::string_view titleWord = "vorn";
    static std::vector<std::string> searches();

    struct Figures {
        std::optional<double> startUpSeconds;  // none: the start time couldn't be read
        libraryfs::ImportReport report;
        double summariesSeconds = 0;
        std::vector<catalog::CatalogBenchmarks::QueryTiming> queries;
        double longestStall = 0;
        std::vector<HangWatchdog::Stall> stalls;
    };
    // The block of lines, each ending in a line feed.
    static std::string block(const Figures& figures);

    // The three measured steps, run on the workers; `forEngine` gives the engine's own.
    std::function<std::expected<libraryfs::ImportReport, std::string>()> importLibrary;
    std::function<void()> drainSummaries = [] {};
    std::function<std::expected<std::vector<catalog::CatalogBenchmarks::QueryTiming>, std::string>(
        const std::vector<std::string>&)>
        runSearches;
    void forEngine(const libraryfs::Engine& engine, const std::filesystem::path& library);

    std::shared_ptr<catalog::Executor> workers;
    const HangWatchdog* watchdog = nullptr;
    std::FILE* out = stdout;
    std::function<void()> endRun = [] {};

    Task<void> start();
};

}  // namespace tomery::app
