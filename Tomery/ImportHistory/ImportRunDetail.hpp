#pragma once
// One import run of the "import-history" window: a header (the job's title, its start and its status) over a table
// of the run's observed import events, filtered in memory by outcome. Each row offers "Show in Folder" (the book's
// current files, else the event's source files) and, for a skipped book, "Import Anyway" (the sources added again
// with force and no owners, off the GUI thread). Every outside text is plain text; paths reach the file manager
// only through the reveal function. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/ImportEvent.hpp"
#include "Catalog/Records/Job.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QLabel>
#include <QTableView>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tomery::app {

class ImportEventModel;

class ImportRunDetail : public QWidget {
    Q_OBJECT
public:
    enum class Filter { all, added, formats, skipped, failed };
    static constexpr std::array<Filter, 5> allFilters = {Filter::all, Filter::added, Filter::formats,
                                                         Filter::skipped, Filter::failed};
    // "All", "Added", "New Formats", "Skipped", "Failed".
    static QString rawValue(Filter filter);
    static std::optional<Filter> filterFrom(const QString& raw);
    static bool keeps(Filter filter, catalog::ImportOutcome outcome);

    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        std::shared_ptr<ViewQueries> queries;        // none: events come only through deliver
        std::shared_ptr<catalog::Executor> workers;  // imports and file look-ups
        std::shared_ptr<catalog::Executor> gui;
        std::function<void(std::vector<std::filesystem::path>)> reveal = [](std::vector<std::filesystem::path>) {};
    };

    // "Running…", the job's detail or "Finished", "Failed: " and the detail or "unknown error", "Cut off when Tomery
    // quit".
    static QString statusText(const catalog::Job& job);
    // The start in words relative to now, " · " and the title; `now` in seconds since 1970.
    static QString startAndTitle(const catalog::Job& job, double now);
    // "Added", "New format", "Skipped", "Failed".
    static QString outcomeLabel(catalog::ImportOutcome outcome);
    // The detail, else "New to your library" for an added book; " · Original moved to the Trash" when trashed.
    static QString reasonText(const catalog::ImportEvent& event);

    ImportRunDetail(catalog::Job run, Filter filter, Setup setup, QWidget* parent = nullptr);

    // The run as the window's list holds it now.
    void setRun(catalog::Job run);
    const catalog::Job& run() const { return run_; }
    void setFilter(Filter filter);
    // Takes a delivery of the run's events.
    void deliver(std::vector<catalog::ImportEvent> events);
    const std::vector<catalog::ImportEvent>& events() const { return events_; }
    std::vector<catalog::ImportEvent> shownEvents() const;

    void importAnyway(const catalog::ImportEvent& event);
    void showInFinder(const catalog::ImportEvent& event);

    QLabel* heading() const { return heading_; }
    QLabel* status() const { return status_; }
    QTableView* table() const { return table_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void refresh();
    void refreshHeader();

    catalog::Job run_;
    Filter filter_;
    Setup setup_;
    std::vector<catalog::ImportEvent> events_;
    ImportEventModel* model_;
    QLabel* heading_;
    QLabel* status_;
    QTableView* table_;
    catalog::ObservationHandle observation_;
};

}  // namespace tomery::app
