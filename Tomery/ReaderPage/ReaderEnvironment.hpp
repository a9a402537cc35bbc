#pragma once
// What the reader's pages and sessions are made with: the library's stores and reader files, where blocking work
// runs, the clock of their waits, and the folder of the reader's web files. The app takes them from its engine.
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/ReaderFiles.hpp"

#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/ReadingStore.hpp"
#include "Catalog/Threads/Executor.hpp"

#include "Platform/PreferenceStore.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace tomery::app {

struct ReaderEnvironment {
    std::shared_ptr<libraryfs::ReaderFiles> files;
    std::shared_ptr<catalog::BookStore> books;
    std::shared_ptr<catalog::ReadingStore> reading;
    std::shared_ptr<catalog::JobStore> jobs;
    // Blocking reads and catalog calls; their results come back on the GUI thread.
    std::shared_ptr<catalog::Executor> workers;
    // Delays: the spare page's ticks and the session's delayed save.
    std::shared_ptr<catalog::Clock> clock;
    // The folder holding "Reader" and "foliate-js"; none: the app has none.
    std::optional<std::filesystem::path> resources = defaultResources();
    // Seconds since 1970, for the time of a saved place.
    std::function<double()> wallClock;
    // The UI preferences holding the reader's style.
    platform::PreferenceStore* preferences = nullptr;

    static ReaderEnvironment of(const libraryfs::Engine& engine, platform::PreferenceStore& preferences,
                                std::shared_ptr<catalog::Executor> workers, std::shared_ptr<catalog::Clock> clock);

    // share/tomery beside the program's bin/ (installed, or the build tree), else $TOMERY_BUILD_DIR/share/tomery.
    static std::optional<std::filesystem::path> defaultResources();
};

}  // namespace tomery::app
