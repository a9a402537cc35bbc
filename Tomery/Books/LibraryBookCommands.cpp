/*
 * Decides which book commands apply to a list of ids and carries them out. The same availability
 * test enables the context menu's items and guards run, which then hands the ids to the window's
 * opener, the shared panel or the objects in BookActions. Work that needs file paths or mail
 * leaves the GUI thread through the workers executor and shows its messages through the gui one.
 * Those callbacks hold the shared BookActions instead of this object, so they can finish after the
 * commands object is gone.
 */
#include "LibraryBookCommands.hpp"

#include "BookCommandTitles.hpp"
#include "BookOpener.hpp"
#include "Tomery/Common/FrontmostLibrary.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/KeyPress.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

#include <algorithm>

namespace tomery::app {

namespace {

bool anyPositive(const std::vector<std::int64_t>& ids) {
    return std::ranges::any_of(ids, [](std::int64_t id) { return id > 0; });
}

// Keeps the order of the ids and drops those of 0 or less: {7, 0, -3, 9} becomes {7, 9}.
std::vector<std::int64_t> positive(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> kept;
    for (const auto id : ids)
        if (id > 0) kept.push_back(id);
    return kept;
}

}  // namespace

LibraryBookCommands::LibraryBookCommands(std::shared_ptr<const BookActions> actions, QPointer<BrowseState> state)
    : actions_(std::move(actions)), state_(std::move(state)) {}

// The read-state, details, Quick Look and Kindle commands need at least one positive id, the
// others just a non-empty list: {-3} allows deleteBooks but not markRead, and {-3, 7} allows both.
// Size limits count the whole list, before run drops any id, so 50 ids can be opened and 51
// cannot.
bool LibraryBookCommands::isAvailable(Command command, const std::vector<std::int64_t>& ids) const {
    switch (command) {
    case Command::fixMetadata:
    case Command::deleteBooks:
    case Command::putBack: return !ids.empty();
    case Command::markRead:
    case Command::markReading:
    case Command::markUnread:
    case Command::followDevices:
    case Command::editDetails:
    case Command::quickLook: return anyPositive(ids);
    case Command::sendToKindle: return anyPositive(ids) && ids.size() <= maximumSent;
    case Command::open:
    case Command::showInFinder: return !ids.empty() && ids.size() <= maximumOpened;
    case Command::copyToDevice:
        // An unset function counts as no device; it is tested first because calling an empty
        // std::function throws.
        return !ids.empty() && ids.size() <= maximumOpened && actions_->rememberedDevices &&
               actions_->rememberedDevices() > 0;
    }
    return false;
}

// Null when there is no window, when the window's state has been destroyed or when its opener has
// expired; run then opens the files themselves.
std::shared_ptr<BookOpener> LibraryBookCommands::opener() const {
    return state_ ? state_->opener().lock() : nullptr;
}

// The QPointer clears itself when its state is destroyed, so from then on these commands edit
// through the frontmost window, as the Book menu's do. The result can still be null, which run
// answers with a beep.
BrowseState* LibraryBookCommands::editingState() const {
    return state_ ? state_.data() : frontmostLibraryState();
}

void LibraryBookCommands::run(Command command, const std::vector<std::int64_t>& ids) {
    // Checked here as well as in the menu, because the answer may have changed since an item was
    // enabled and key or menu bar callers may not have asked.
    if (!isAvailable(command, ids)) return Beeper::beep();
    const auto& actions = *actions_;
    switch (command) {
    case Command::open:
        if (auto windowOpener = opener()) return windowOpener->open(ids, BookOpener::Kind::open);
        return fileStep(command, ids);
    case Command::showInFinder: return fileStep(command, ids);
    case Command::quickLook: {
        auto& panel = QuickLookPanel::shared();
        // The command is a toggle: a visible panel closes, whichever ids were passed.
        if (panel.isPanelVisible()) return panel.close();
        // A lookup supplied in the actions wins over one built from the engine's books; with
        // neither, nothing is shown.
        auto lookup = actions.files;
        if (!lookup && actions.engine)
            lookup = std::make_shared<StoreFileLookup>(actions.engine->books(), actions.workers, actions.gui);
        if (lookup) panel.show(ids, lookup);
        return;
    }
    case Command::editDetails:
        if (auto* state = editingState()) return state->editBooks(positive(ids));
        return Beeper::beep();
    case Command::markRead:
    case Command::markReading:
    case Command::markUnread:
    case Command::followDevices:
        if (actions.readState) actions.readState->applyUndoably(command, positive(ids));
        return;
    case Command::copyToDevice:
        // The Copy to Device sheet, when the library window has one, presents this request.
        if (actions.flows) actions.flows->requestCopy(ids);
        return;
    case Command::fixMetadata:
        if (actions.flows) actions.flows->requestFix(ids);
        return;
    case Command::sendToKindle: return sendToKindle(positive(ids));
    case Command::deleteBooks:
        if (actions.deletion) actions.deletion->deleteBooks(ids);
        return;
    case Command::putBack:
        if (actions.deletion) actions.deletion->putBack(ids);
        return;
    }
}

// Looks the paths up first and acts in the callback, for both commands. Without an engine or
// either executor it returns without a beep.
void LibraryBookCommands::fileStep(Command command, const std::vector<std::int64_t>& ids) {
    const auto& actions = *actions_;
    if (!actions.engine || !actions.workers || !actions.gui) return;
    StoreFileLookup(actions.engine->books(), actions.workers, actions.gui)
        .files(ids, [actions = actions_, command](std::optional<FileLookup::Files> found) {
            const auto files = pathsOf(std::move(found));
            if (files.empty()) return;
            // A recorder replaces the real action for both commands, so nothing is opened or
            // revealed while one is set.
            if (auto& recorder = OpenRecorder::handler()) return recorder(commandTitle(command).toStdString(), files);
            // Showing passes the whole list in one call, while opening goes file by file: three
            // books give one reveal but three opens.
            if (command == Command::showInFinder) {
                if (!actions->viewer) return FileViewer().reveal(files);
                return actions->viewer->reveal(files);
            }
            for (const auto& file : files) {
                if (actions->openFile) actions->openFile(file);
                else QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
            }
        });
}

// Runs in three stages: the window is chosen on the GUI thread, the settings and the sending are
// handled by workers, and any message is posted back to gui. A successful send shows nothing.
void LibraryBookCommands::sendToKindle(const std::vector<std::int64_t>& ids) {
    const auto& actions = *actions_;
    if (ids.empty()) return Beeper::beep();
    if (!actions.engine || !actions.workers || !actions.gui) return;
    // Where a refusal is told: the window the command came from, else the active one.
    QPointer<QWidget> window = QApplication::activeWindow();
    // The state's parent may be a plain QObject, so the cast is made only after isWidgetType;
    // otherwise the active window stays chosen.
    if (state_ && state_->parent() && state_->parent()->isWidgetType())
        window = static_cast<QWidget*>(state_->parent())->window();
    // Everything is captured by value because this may be gone when the work runs. The worker
    // merely carries the window pointer; it is tested and used back on the GUI thread.
    actions.workers->post([engine = actions.engine, actions = actions_, ids, window] {
        auto settings = engine->settings()->settings();
        // Settings that cannot be read are treated like an empty address: both lead to the
        // settings, or to a beep, and nothing is sent.
        if (!settings || settings->value(catalog::SettingKeys::kindleEmail()).empty()) {
            actions->gui->post([actions] {
                if (actions->showKindleAddress) actions->showKindleAddress();
                else Beeper::beep();
            });
            return;
        }
        if (!engine->kindleMail()) return;
        auto sent = engine->kindleMail()->sendNow(ids);
        if (sent) return;
        actions->gui->post([window, text = QString::fromStdString(sent.error().description())] {
            auto* box = new QMessageBox(QMessageBox::Warning, "Send to Kindle", "Tomery can’t send these books",
                                        QMessageBox::Ok, window);
            box->setObjectName("kindleRefusal");
            // Plain text keeps characters such as < in a message from being read as markup.
            box->setTextFormat(Qt::PlainText);
            box->setInformativeText(text);
            box->setAttribute(Qt::WA_DeleteOnClose);
            // The window may have closed during the send; the box then has no parent to be modal
            // to and blocks the whole application instead.
            box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
            box->open();
        });
    });
}

std::unique_ptr<QMenu> LibraryBookCommands::contextMenu(const std::vector<std::int64_t>& ids, bool inRecentlyDeleted,
                                                        bool containsManaged) {
    auto menu = std::make_unique<QMenu>();
    menu->setObjectName("bookContextMenu");
    // An empty optional stands for a separator.
    const std::vector<std::optional<Command>> items =
        inRecentlyDeleted
            ? std::vector<std::optional<Command>>{Command::putBack, Command::showInFinder}
            : std::vector<std::optional<Command>>{Command::open,          Command::showInFinder, Command::quickLook,
                                                  std::nullopt,           Command::editDetails,  std::nullopt,
                                                  Command::markRead,      Command::markReading,  Command::markUnread,
                                                  Command::followDevices, std::nullopt,          Command::copyToDevice,
                                                  Command::sendToKindle,  Command::fixMetadata,  std::nullopt,
                                                  Command::deleteBooks};
    // The menu acts on the books it was opened for, whatever is selected by the time an item is chosen.
    std::weak_ptr<LibraryBookCommands> weak = weak_from_this();
    for (const auto& item : items) {
        if (!item) {
            menu->addSeparator();
            continue;
        }
        const Command command = *item;
        auto* action = menu->addAction(commandTitle(command));
        action->setShortcut(commandShortcut(command));
        action->setShortcutVisibleInContextMenu(true);
        // Deleting also needs a managed book among the ids: with containsManaged false the item is
        // shown but disabled, even for a valid list.
        action->setEnabled(isAvailable(command, ids) && (command != Command::deleteBooks || containsManaged));
        // The menu may outlive the commands, so the item holds a weak pointer and does nothing
        // once they are gone. This needs the object to be owned by a shared_ptr; otherwise
        // weak_from_this is empty and no item would work.
        QObject::connect(action, &QAction::triggered, menu.get(), [weak, command, ids] {
            if (auto self = weak.lock()) self->run(command, ids);
        });
    }
    return menu;
}

// Maps keys for the read states alone, so Shift and Control with r gives markRead. Availability is
// not tested here; run does that.
std::optional<BookCommands::Command> LibraryBookCommands::commandForKeyEvent(const QKeyEvent& event) const {
    if (!keys::holdsExactly(event, Qt::ShiftModifier | Qt::ControlModifier)) return std::nullopt;
    switch (keys::character(event)) {
    case 'r': return Command::markRead;
    case 'e': return Command::markReading;
    case 'u': return Command::markUnread;
    default: return std::nullopt;
    }
}

}  // namespace tomery::app
