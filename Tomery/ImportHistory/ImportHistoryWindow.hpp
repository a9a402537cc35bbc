#pragma once
// The "import-history" window: the 500 newest import runs (jobs titled as imports), newest first, beside the
// selected run's ImportRunDetail. The newest run is selected when the window opens and again whenever a new run
// begins; a run the person chooses stays selected until then. The "Show" filter narrows every run's events by
// outcome. It writes nothing itself. GUI thread only.
#include "ImportRunDetail.hpp"

#include "Tomery/Common/SettingsForm.hpp"

#include <QListView>
#include <QStackedWidget>

namespace tomery::app {

class EmptyStateView;
class RunListModel;

class ImportHistoryWindow : public QWidget {
    Q_OBJECT
public:
    using Filter = ImportRunDetail::Filter;

    explicit ImportHistoryWindow(ImportRunDetail::Setup setup, QWidget* parent = nullptr);
    ~ImportHistoryWindow() override;

    // Takes a delivery of the runs query.
    void deliver(std::vector<catalog::Job> runs);
    const std::vector<catalog::Job>& runs() const { return runs_; }

    void select(std::optional<std::int64_t> id);
    std::optional<std::int64_t> selection() const { return selection_; }
    void setFilter(Filter filter);
    Filter filter() const { return filter_; }

    QListView* list() const { return list_; }
    SegmentedPicker* filterPicker() const { return picker_; }
    // The selected run's detail, or none while the placeholder shows.
    ImportRunDetail* detail() const { return detail_; }
    EmptyStateView* emptyState() const { return empty_; }

private:
    void refresh();

    ImportRunDetail::Setup setup_;
    std::vector<catalog::Job> runs_;
    std::optional<std::int64_t> selection_;
    Filter filter_ = Filter::all;
    bool followed_ = false;              // the first delivery has been followed
    std::optional<std::int64_t> newest_;  // the first run's id at the last delivery
    RunListModel* model_;
    QListView* list_;
    SegmentedPicker* picker_;
    QStackedWidget* detailColumn_;
    EmptyStateView* empty_;
    ImportRunDetail* detail_ = nullptr;
    catalog::ObservationHandle observation_;
};

}  // namespace tomery::app
