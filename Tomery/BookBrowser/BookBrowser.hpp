#pragma once
// The browsing area of a library window: for one filter it loads the matching rows in two phases (the first 200,
// then all of them, both kept current as the catalog changes) and shows them as the cover grid or the ledger, with
// the window's title and subtitle ("200+ books", then "1,000 books") and, when nothing matches, an empty state that
// fits the place. A change of place keeps the old rows on screen until the new place's first rows arrive; a change
// of sort or grouping alone loads the whole list at once. When the first load of a place fails, the list empties
// and says so ("Can’t Show These Books" and the error); the next change of the filter or of the catalog tries
// again. Without queries (no engine) the list stays empty with no message. GUI thread only.
#include "EmptyStateView.hpp"
#include "ListProbe.hpp"

#include "Tomery/BookGrid/BookGrid.hpp"
#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/BookTable/BookTable.hpp"
#include "Tomery/Common/LaunchOptions.hpp"

#include "Catalog/Observation/BookRowsRequest.hpp"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <set>
#include <string>

namespace tomery::app {

class BookBrowser : public QWidget {
    Q_OBJECT
public:
    static constexpr std::int64_t firstScreenLimit = 200;

    struct Inputs {
        catalog::BookFilter filter;
        LibraryLayout layout = LibraryLayout::grid;
        std::set<std::int64_t> selection;
        bool returning = false;
        std::int64_t reveal = 0;
        std::optional<std::string> title;  // none: the scope's own title
        catalog::SeriesStyle seriesStyle = catalog::SeriesStyle::book;
    };

    struct Environment {
        std::shared_ptr<ViewQueries> queries;  // none without an engine
        BookTable::Environment table;
        BookGrid::Environment grid;
        std::shared_ptr<ListProbe> probe;
    };

    // How far the rows of a place are loaded.
    struct Phase {
        enum class Kind { idle, firstScreen, complete, failed } kind = Kind::idle;
        catalog::BookFilter place;  // the filter's place (sort title, no grouping); unused while idle
        std::string error;          // failed: what went wrong
        bool operator==(const Phase&) const = default;
    };

    explicit BookBrowser(platform::PreferenceStore& preferences, QWidget* parent = nullptr);

    void setEnvironment(Environment environment);
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    QString title() const;
    QString subtitle() const;
    const BookRows& rows() const { return rows_; }
    const Phase& phase() const { return phase_; }
    catalog::BookFilter::Grouping rowsGroup() const { return rowsGroup_; }
    // The empty state shown over the list, if any.
    std::optional<EmptyStateView::Content> emptyState() const;

    BookTable* table() const { return table_; }
    BookGrid* grid() const { return grid_; }

signals:
    // The title or subtitle changed.
    void titleChanged(const QString& title, const QString& subtitle);
    void selectionChanged(const std::set<std::int64_t>& selection);
    void sortRequested(catalog::BookFilter::Sort sort);
    // The complete rows of the place arrived.
    void loaded();

private:
    using Result = ViewQueries::Result<catalog::BookRowsRequest>;
    using RowsKey = catalog::ObservedKey<catalog::BookRowsRequest, catalog::QuietScheduler>;

    void startLoading();
    // Selected books the complete rows of the place no longer hold leave the selection.
    void keepSelectionToTheListed();
    void loadFirstScreen(std::uint64_t task, const catalog::BookFilter& place);
    void loadComplete(std::uint64_t task, const catalog::BookFilter& place);
    // The complete rows' observation, started beside the first screen's so that its read runs meanwhile on
    // another worker; loadComplete() follows the same key. Dropped when the filter moves on.
    void startCompleteAhead();
    void dropCompleteAhead();
    void showPresentation();
    void updatePass();
    void report(bool complete);

    platform::PreferenceStore& preferences_;
    Environment environment_;
    Inputs inputs_;
    BookRows rows_;
    catalog::BookFilter::Grouping rowsGroup_ = catalog::BookFilter::Grouping::none;
    Phase phase_;
    std::uint64_t task_ = 0;
    bool firstArrived_ = false;  // the request the rows point at has given its first result
    catalog::ObservationHandle rowsHandle_;
    std::optional<RowsKey> aheadKey_;
    catalog::ObservationHandle aheadHandle_;

    QPointer<BookTable> table_;
    QPointer<BookGrid> grid_;
    EmptyStateView* empty_ = nullptr;
    QString shownTitle_;
    QString shownSubtitle_;
};

}  // namespace tomery::app
