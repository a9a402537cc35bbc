#pragma once
// The "ai-fixes" window: the AI fixer's proposals, newest first, beside the selected one's FixDetail. It observes
// the 1000 newest fixes whose book is not in Recently Deleted, narrows them in memory by the "Show" filter, and
// keeps the selection by fix id: a selected fix that a filter hides stays in the detail, and one that leaves the
// list (its book deleted) comes back selected when it returns. It writes nothing itself. GUI thread only.
#include "FixDetail.hpp"

#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"

#include <QListView>
#include <QSplitter>
#include <QStackedWidget>
#include <QWidget>

#include <optional>
#include <vector>

namespace tomery::app {

class EmptyStateView;
class FixListModel;

class AIFixesWindow : public QWidget {
    Q_OBJECT
public:
    enum class Filter { all, review, leftAlone };
    static constexpr std::array<Filter, 3> allFilters = {Filter::all, Filter::review, Filter::leftAlone};
    // "All", "To Review", "Left Alone".
    static QString rawValue(Filter filter);
    // Exactly those three texts.
    static std::optional<Filter> filterFrom(const QString& raw);
    static bool keeps(Filter filter, catalog::FixState state);

    struct Setup {
        const libraryfs::Engine* engine = nullptr;  // none: an empty list
        std::shared_ptr<ViewQueries> queries;       // none: nothing is observed
        FixDetail::Setup detail;
    };

    explicit AIFixesWindow(Setup setup, QWidget* parent = nullptr);
    ~AIFixesWindow() override;

    // Takes a delivery of the observed query.
    void deliver(std::vector<catalog::BookFix> fixes);
    const std::vector<catalog::BookFix>& fixes() const { return fixes_; }
    // The fixes the filter keeps, in list order.
    std::vector<catalog::BookFix> shownFixes() const;

    void setFilter(Filter filter);
    Filter filter() const { return filter_; }
    void select(std::optional<std::int64_t> id);
    std::optional<std::int64_t> selection() const { return selection_; }

    QListView* list() const { return list_; }
    SegmentedPicker* filterPicker() const { return picker_; }
    // The detail of the selected fix while it is in the list; else none and the empty state shows.
    FixDetail* detail() const { return detail_; }
    EmptyStateView* emptyState() const { return empty_; }

private:
    void refresh();

    Setup setup_;
    std::vector<catalog::BookFix> fixes_;
    Filter filter_ = Filter::all;
    std::optional<std::int64_t> selection_;
    FixListModel* model_;
    QListView* list_;
    SegmentedPicker* picker_;
    QStackedWidget* detailColumn_;
    EmptyStateView* empty_;
    FixDetail* detail_ = nullptr;
    catalog::ObservationHandle observation_;
};

}  // namespace tomery::app
