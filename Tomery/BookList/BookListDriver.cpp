/*
 * Reconciles what the wrapping view submits with the list state, and runs the user's gestures
 * against that state. submit stores the inputs and queues flush, which brings rows, groups, place
 * and selection up to date in that order and passes the differences to the view's apply. select
 * writes the user's choice into the same state, and the menu and key methods read it to decide
 * which books a command receives.
 */
#include "BookListDriver.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/KeyPress.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"

#include <QPointer>
#include <QTimer>

namespace tomery::app {

using catalog::BookGroups;

namespace {

// One observer shared by all drivers, empty until set.
BookListDriver::RowsObserver& rowsObserver() {
    static BookListDriver::RowsObserver observer;
    return observer;
}

}  // namespace

BookListDriver::BookListDriver(QObject* parent) : QObject(parent) {}

void BookListDriver::setRowsObserver(RowsObserver observer) { rowsObserver() = std::move(observer); }

void BookListDriver::submit(Inputs inputs) {
    latest_ = std::make_shared<const Inputs>(std::move(inputs));
    // The queued flush reads latest_ only when it runs, so replacing it is enough: three
    // submissions in one turn give one flush with the third's inputs.
    if (scheduled_) return;
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &BookListDriver::flush, Qt::QueuedConnection);
}

void BookListDriver::submit(const BookListInputs& inputs, Apply apply) {
    submit({.rows = inputs.rows,
            .grouping = inputs.group,
            .selection = inputs.selection,
            .place = inputs.place,
            .returning = inputs.returning,
            .reveal = inputs.reveal,
            .apply = std::move(apply)});
}

void BookListDriver::flush() {
    // Cleared before anything else, so that an apply which submits again queues a new flush.
    scheduled_ = false;
    if (!latest_) return;
    const auto held = latest_;  // an apply that submits again replaces latest_
    const Inputs& in = *held;
    auto& s = state;
    BookListState::Update update;

    // A new request number starts a reveal that stays pending until a selected book is found or
    // the place has changed twice.
    if (in.reveal != s.handledReveal) {
        s.handledReveal = in.reveal;
        s.revealsChosen = true;
        s.placesSinceChosen = 0;
    }

    const bool rowsChanged = in.rows != s.rows;
    if (rowsChanged) {
        s.rows = in.rows;
        update.reload = true;
    }

    // Inputs without a place never count as a change; the first place given does.
    const bool placeChanged = in.place && (!s.place || *s.place != *in.place);

    if (rowsChanged || in.grouping != s.groups.grouping || placeChanged) {
        // Collapsed groups are remembered only within the same grouping and place; otherwise all
        // groups open again.
        const bool keep = in.grouping == s.groups.grouping && !placeChanged;
        BookGroups groups(s.rows.vector(), in.grouping, keep ? s.groups.collapsed : std::set<std::string>{});
        if (groups != s.groups) {
            s.groups = std::move(groups);
            update.reload = true;
        }
    }

    if (placeChanged) {
        // The first place does not scroll, as there was no earlier one to leave.
        update.scrollToTop = s.place.has_value();
        s.place = in.place;
        s.restoresSelection = in.returning;
        // A pending reveal survives one change of place, since choosing a book may itself lead to
        // another place. The second change raises the counter to 2 and drops it.
        if (s.revealsChosen && ++s.placesSinceChosen > 1) s.revealsChosen = false;
    }

    // Runs after rows and groups are updated, because the indexes refer to the new rows and the
    // reveal looks up the new groups.
    if (update.reload || in.selection != s.selection || s.restoresSelection || s.revealsChosen) {
        s.selection = in.selection;
        update.selectedIndexes = s.selectionIndexes(s.selection);
        const auto& indexes = *update.selectedIndexes;
        // When none of the selected books is in the rows yet, the flags stay set and a later flush
        // tries again.
        if ((s.revealsSelection || s.restoresSelection || s.revealsChosen) && !indexes.empty()) {
            const auto first = indexes.front();
            // A book in a collapsed group has nothing to scroll to, so its group is opened first
            // and the view told to reload. Opening does not move row indexes, so those already
            // computed still hold.
            if (const auto g = s.groups.groupIndex(first); g && s.groups.isCollapsed(*g)) {
                s.groups.setCollapsed(*g, false);
                update.reload = true;
            }
            update.reveal = first;
            s.restoresSelection = false;
            s.revealsChosen = false;
        }
    }

    // The initial reveal ends with the first flush that has rows, whether or not it found a
    // selected book.
    if (!s.rows.empty()) s.revealsSelection = false;

    // The state is complete by now, so apply may read it or submit again.
    if (in.apply) in.apply(update);
    if (rowsObserver()) rowsObserver()(in.rows);
}

void BookListDriver::select(std::span<const std::int64_t> indexes) {
    const auto ids = state.idsAt(indexes);
    std::set<std::int64_t> chosen(ids.begin(), ids.end());
    // Stops a view that reports back the selection it was just given from announcing it as the
    // user's.
    if (chosen == state.selection) return;
    // Stored before onSelect runs, so when the same set returns through submit it is not seen as a
    // change.
    state.selection = chosen;
    // A choice made by hand cancels a pending reveal, which would otherwise scroll the list away
    // from it.
    state.revealsChosen = false;
    onSelect(chosen);
    auto& quickLook = QuickLookPanel::shared();
    // An open Quick Look panel follows the selection, and is refreshed only when its books differ.
    if (quickLook.isPanelVisible() && quickLook.lookup()) {
        const auto selected = selectedIDs();
        if (quickLook.bookIDs() != selected) quickLook.show(selected, quickLook.lookup());
    }
}

void BookListDriver::open(const std::vector<std::int64_t>& ids, BookOpener::Kind kind) {
    if (ids.empty() || !commands) return;
    if (!commands->isAvailable(BookCommands::Command::open, ids)) {
        Beeper::beep();
        return;
    }
    if (auto opener = commands->opener()) {
        // Opens after the current event has been handled. The lambda holds the opener and its own
        // copy of the ids, and the call is dropped if the driver is destroyed first.
        QTimer::singleShot(0, this, [opener, ids, kind] { opener->open(ids, kind); });
        return;
    }
    commands->run(BookCommands::Command::open, ids);
}

std::unique_ptr<QMenu> BookListDriver::contextMenu(std::int64_t index) const {
    const auto ids = state.openTargets(index);
    if (ids.empty() || !commands) return nullptr;
    return commands->contextMenu(ids, state.inRecentlyDeleted(), state.containsManaged(ids));
}

std::unique_ptr<QMenu> BookListDriver::groupMenu(std::int64_t group) const {
    const auto& groups = state.groups;
    if (groups.grouping != catalog::BookFilter::Grouping::series || !seriesMenus) return nullptr;
    if (group < 0 || group >= static_cast<std::int64_t>(groups.groups.size())) return nullptr;
    // The series name is read from the group's first row; a group whose first row has no series
    // gets no menu.
    const auto start = groups.groups[static_cast<std::size_t>(group)].start;
    if (start < 0 || start >= static_cast<std::int64_t>(state.rows.size())) return nullptr;
    const auto& series = state.rows[static_cast<std::size_t>(start)].seriesName;
    if (!series) return nullptr;
    return seriesMenus->menu(*series);
}

// Answers true even after a beep, so a refused key counts as handled. Callers must pass refused as
// true, or return earlier, when commands is null.
bool BookListDriver::runOrBeep(bool refused, BookCommands::Command command, const std::vector<std::int64_t>& ids) {
    if (refused)
        Beeper::beep();
    else
        commands->run(command, ids);
    return true;
}

bool BookListDriver::deleteKey(const QKeyEvent& event) {
    const auto ids = selectedIDs();
    if (ids.empty()) return false;
    // Delete alone, or Ctrl with Backspace or Delete.
    const bool plainDelete = event.key() == Qt::Key_Delete && keys::holdsExactly(event, Qt::NoModifier);
    const bool controlDelete = (event.key() == Qt::Key_Backspace || event.key() == Qt::Key_Delete) &&
                               keys::holdsExactly(event, Qt::ControlModifier);
    if (!plainDelete && !controlDelete) return false;
    // Without commands the key is still consumed, silently.
    if (!commands) return true;
    return runOrBeep(state.inRecentlyDeleted() || !state.containsManaged(ids), BookCommands::Command::deleteBooks, ids);
}

bool BookListDriver::commandKey(const QKeyEvent& event) {
    const auto ids = selectedIDs();
    // Declining when commands is null leaves the press to the later handlers, so Ctrl+Shift+K
    // still reaches kindleKey and beeps.
    if (ids.empty() || !commands) return false;
    if (!keys::holdsExactly(event, Qt::ShiftModifier | Qt::ControlModifier)) return false;
    const auto command = commands->commandForKeyEvent(event);
    if (!command) return false;
    return runOrBeep(state.inRecentlyDeleted() || !commands->isAvailable(*command, ids), *command, ids);
}

bool BookListDriver::editKey(const QKeyEvent& event) {
    const auto ids = selectedIDs();
    if (ids.empty()) return false;
    if (keys::character(event) != 'i' || !keys::holdsExactly(event, Qt::ControlModifier)) return false;
    // The null test comes before the call that needs commands, so a missing engine ends in a beep.
    const bool refused = state.inRecentlyDeleted() || !commands ||
                         !commands->isAvailable(BookCommands::Command::editDetails, ids);
    return runOrBeep(refused, BookCommands::Command::editDetails, ids);
}

bool BookListDriver::kindleKey(const QKeyEvent& event) {
    const auto ids = selectedIDs();
    if (ids.empty()) return false;
    if (keys::character(event) != 'k' || !keys::holdsExactly(event, Qt::ShiftModifier | Qt::ControlModifier))
        return false;
    const bool refused = state.inRecentlyDeleted() || !commands ||
                         !commands->isAvailable(BookCommands::Command::sendToKindle, ids);
    return runOrBeep(refused, BookCommands::Command::sendToKindle, ids);
}

bool BookListDriver::quickLookKey(const QKeyEvent& event) {
    const auto ids = selectedIDs();
    if (ids.empty()) return false;
    if (keys::character(event) != 'y' || !keys::holdsExactly(event, Qt::ControlModifier)) return false;
    // Unlike the edit and Kindle keys, this one is not refused in Recently Deleted.
    const bool refused = !commands || !commands->isAvailable(BookCommands::Command::quickLook, ids);
    return runOrBeep(refused, BookCommands::Command::quickLook, ids);
}

bool BookListDriver::keyEquivalent(const QKeyEvent& event) {
    // With nothing selected all five decline, and the key remains free for other handlers.
    return deleteKey(event) || commandKey(event) || editKey(event) || kindleKey(event) || quickLookKey(event);
}

}  // namespace tomery::app
