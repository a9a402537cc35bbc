/*
 * Gathers what reader pages and sessions need from the engine and finds the folder of the web
 * files on disk.
 */
#include "ReaderEnvironment.hpp"

#include "Metadata/WallClock.hpp"

#include <QCoreApplication>

#include <cstdlib>

namespace tomery::app {

// The preferences are kept as a plain pointer and must outlive every copy of the result. The
// resources folder isn't set here: its member initializer has already looked for it.
ReaderEnvironment ReaderEnvironment::of(const libraryfs::Engine& engine, platform::PreferenceStore& preferences,
                                        std::shared_ptr<catalog::Executor> workers,
                                        std::shared_ptr<catalog::Clock> clock) {
    ReaderEnvironment environment;
    environment.preferences = &preferences;
    environment.files = engine.readerFiles();
    environment.books = engine.books();
    environment.reading = engine.reading();
    environment.jobs = engine.jobs();
    environment.workers = std::move(workers);
    environment.clock = std::move(clock);
    environment.wallClock = [] { return metadata::secondsNow(); };
    return environment;
}

std::optional<std::filesystem::path> ReaderEnvironment::defaultResources() {
    std::error_code error;
    if (QCoreApplication::instance()) {
        // A program in /opt/app/bin looks in /opt/app/share/tomery. The folder counts only if it
        // holds "Reader"; the error code makes a failed lookup a plain no instead of an exception.
        const std::filesystem::path beside =
            std::filesystem::path(QCoreApplication::applicationDirPath().toStdString()) / ".." / "share" / "tomery";
        if (std::filesystem::is_directory(beside / "Reader", error)) return beside.lexically_normal();
    }
    if (const char* build = std::getenv("TOMERY_BUILD_DIR")) {
        const std::filesystem::path inBuild = std::filesystem::path(build) / "share" / "tomery";
        if (std::filesystem::is_directory(inBuild / "Reader", error)) return inBuild;
    }
    return std::nullopt;
}

}  // namespace tomery::app
