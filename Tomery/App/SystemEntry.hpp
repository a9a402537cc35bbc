#pragma once
// How the desktop reaches the app from outside a window: add files, search for a text, open a book found by the
// desktop search. Requests that come before the engine is open wait for it and run, in arrival order, once it is
// there; when the catalog can't be opened they wait for good. The catalog is read on the workers when they are
// given. GUI thread only.
#include "Tomery/Books/BookFlows.hpp"
#include "WindowRouter.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class SystemEntry {
public:
    // Harness hook: an event name ("add", "search", "spotlight") and its detail.
    using Report = std::function<void(const std::string& event, const std::string& detail)>;

    static constexpr const char* onlyFiles = "Tomery can only add files.";
    static constexpr const char* noText = "There is no text to search for.";

    SystemEntry(BookFlows& flows, WindowRouter& windows, std::function<void()> beep);
    ~SystemEntry();

    // Given once by the start-up: the engine, or none when the catalog can't be opened. Runs what waits.
    void setEngine(const libraryfs::Engine* engine);
    void setReport(Report report) { report_ = std::move(report); }
    // Where the catalog is read and where its answers come back; none: read where asked.
    void setExecutors(std::shared_ptr<catalog::Executor> workers, std::shared_ptr<catalog::Executor> gui) {
        workers_ = std::move(workers);
        gui_ = std::move(gui);
    }

    // Each answers the error text for the person, empty when the request was taken.
    QString addFiles(const QStringList& locations);
    QString search(const QString& text);
    // Takes "book.<id>"; false when it names no book item.
    bool continueActivity(const QString& identifier);

    std::size_t waitingCount() const { return waiting_.size(); }

private:
    void whenReady(std::function<void(const libraryfs::Engine&)> work);
    void reportEvent(const std::string& event, const std::string& detail) const;

    BookFlows& flows_;
    WindowRouter& windows_;
    std::function<void()> beep_;
    Report report_;
    bool decided_ = false;
    const libraryfs::Engine* engine_ = nullptr;
    std::vector<std::function<void(const libraryfs::Engine&)>> waiting_;
    std::shared_ptr<catalog::Executor> workers_;
    std::shared_ptr<catalog::Executor> gui_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
