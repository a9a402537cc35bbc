#pragma once
// The controller shared by the cover grid and the book table. The view wrapping a list submits its newest inputs
// (rows, grouping, selection, place, reveal request) as often as it likes; at most one flush runs per turn of the
// event loop, from the last submission, and hands the view one Update (reload, scroll to top, selection, reveal).
// The driver also answers what the views ask about books: the selection in list order, which books a click acts
// on, opening, context and group menus, and the key equivalents. GUI thread only; a flush queued for a driver that
// is gone never runs.
#include "BookCommands.hpp"
#include "BookListState.hpp"
#include "BookRows.hpp"
#include "Tomery/Common/ScrollWatcher.hpp"

#include <QObject>

#include <functional>
#include <memory>
#include <set>

namespace tomery::app {

// What the view wrapping a list is given on every pass: the rows, the window's selection, the place they belong
// to, whether the place was returned to, the reveal request number and the grouping.
struct BookListInputs {
    BookRows rows;
    std::set<std::int64_t> selection;
    std::optional<catalog::BookFilter> place;
    bool returning = false;
    std::int64_t reveal = 0;
    catalog::BookFilter::Grouping group = catalog::BookFilter::Grouping::none;
};

class BookListDriver : public QObject {
    Q_OBJECT
public:
    using Apply = std::function<void(const BookListState::Update&)>;
    using RowsObserver = std::function<void(const std::vector<catalog::BookRow>&)>;

    struct Inputs {
        BookRows rows;
        catalog::BookFilter::Grouping grouping = catalog::BookFilter::Grouping::none;
        std::set<std::int64_t> selection;
        std::optional<catalog::BookFilter> place;
        bool returning = false;
        std::int64_t reveal = 0;
        Apply apply;
    };

    explicit BookListDriver(QObject* parent = nullptr);

    BookListState state;
    // Set by the wrapping view on every pass; none without an engine.
    std::shared_ptr<BookCommands> commands;
    std::shared_ptr<SeriesMenus> seriesMenus;
    // Told the user's new selection.
    std::function<void(const std::set<std::int64_t>&)> onSelect = [](const std::set<std::int64_t>&) {};

    ScrollWatcher& watcher() { return watcher_; }
    const std::shared_ptr<const Inputs>& latest() const { return latest_; }
    bool isScheduled() const { return scheduled_; }

    // Keeps the inputs and queues one flush unless one is queued.
    void submit(Inputs inputs);
    void submit(const BookListInputs& inputs, Apply apply);
    // Computes one Update from the latest inputs and hands it to their `apply`.
    void flush();

    std::vector<std::int64_t> selectedIDs() const { return state.selectedIDs(); }
    // The user's selection in the view, as book indexes.
    void select(std::span<const std::int64_t> indexes);
    void open(const std::vector<std::int64_t>& ids, BookOpener::Kind kind);
    std::unique_ptr<QMenu> contextMenu(std::int64_t index) const;
    std::unique_ptr<QMenu> groupMenu(std::int64_t group) const;

    // The key equivalents; each answers whether it handled the key.
    bool deleteKey(const QKeyEvent& event);
    bool commandKey(const QKeyEvent& event);
    bool editKey(const QKeyEvent& event);
    bool kindleKey(const QKeyEvent& event);
    bool quickLookKey(const QKeyEvent& event);
    // The five in order, stopping at the first that handles the key.
    bool keyEquivalent(const QKeyEvent& event);

    // Called with the rows after every flush while installed (scripted runs); none removes it.
    static void setRowsObserver(RowsObserver observer);

private:
    // Runs the command, or beeps when it is refused.
    bool runOrBeep(bool refused, BookCommands::Command command, const std::vector<std::int64_t>& ids);

    ScrollWatcher watcher_;
    std::shared_ptr<const Inputs> latest_;  // never cleared
    bool scheduled_ = false;
};

}  // namespace tomery::app
