#pragma once
// Tomery/Books/: what the person does to books from any window: the book commands and their titles, the menu
// bar's book items and the selection they read, opening, deleting and putting back, read states, the undo stack
// they go on, the import and fix flows with their file panels, and the covers the views show.
//
// The book commands of a library window (and of the Book menu): which apply to a selection, running them, their
// context menu and their keys. Open goes through the window's book opener (without one each file opens in its
// default app); Show in Folder through the file viewer; Quick Look through the shared panel; Edit Details through
// the window's (else the frontmost window's) browse state; the read-state commands, deletion and Put Back become
// undoable steps; Copy to Device and Fix Metadata wait in the book flows for their sheets; Send to Kindle sends to
// the "kindleEmail" address, or opens the settings at it when there is none, and shows a refusal in a
// window-modal message. A command that does not apply beeps and does nothing else. Ids of 0 or less never count as
// books. While the launch records opens, Open (without an opener) and Show in Folder record their files instead.
// GUI thread only.
#include "BookDeletion.hpp"
#include "BookFlows.hpp"
#include "Tomery/BookList/BookCommands.hpp"
#include "BookReadState.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/FileViewer.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QPointer>

#include <functional>
#include <memory>

namespace tomery::app {

// What the commands act through; one for the process.
struct BookActions {
    const libraryfs::Engine* engine = nullptr;
    BookDeletion* deletion = nullptr;
    BookReadState* readState = nullptr;
    BookFlows* flows = nullptr;
    std::shared_ptr<FileViewer> viewer;  // none: the session bus's file manager
    std::shared_ptr<FileLookup> files;   // Quick Look's lookup; none: the catalog's paths
    std::shared_ptr<catalog::Executor> workers;
    std::shared_ptr<catalog::Executor> gui;
    // How many e-readers the catalog remembers; none: no device is remembered.
    std::function<int()> rememberedDevices;
    // Opens the settings at the Kindle address; none: a beep.
    std::function<void()> showKindleAddress;
    // Opens a file in its default app; none: QDesktopServices::openUrl.
    std::function<bool(const std::filesystem::path&)> openFile;
};

class LibraryBookCommands final : public BookCommands, public std::enable_shared_from_this<LibraryBookCommands> {
public:
    static constexpr std::size_t maximumOpened = 50;
    static constexpr std::size_t maximumSent = 200;

    // `state`: the window the commands act for; none for the Book menu's commands, which use the frontmost one.
    LibraryBookCommands(std::shared_ptr<const BookActions> actions, QPointer<BrowseState> state = {});

    bool isAvailable(Command command, const std::vector<std::int64_t>& ids) const override;
    void run(Command command, const std::vector<std::int64_t>& ids) override;
    std::unique_ptr<QMenu> contextMenu(const std::vector<std::int64_t>& ids, bool inRecentlyDeleted,
                                       bool containsManaged) override;
    std::optional<Command> commandForKeyEvent(const QKeyEvent& event) const override;
    std::shared_ptr<BookOpener> opener() const override;

    void setState(QPointer<BrowseState> state) { state_ = std::move(state); }
    const BookActions& actions() const { return *actions_; }

private:
    // Open without an opener, and Show in Folder: the files of the books, recorded, opened or shown.
    void fileStep(Command command, const std::vector<std::int64_t>& ids);
    void sendToKindle(const std::vector<std::int64_t>& ids);
    BrowseState* editingState() const;

    std::shared_ptr<const BookActions> actions_;
    QPointer<BrowseState> state_;
};

}  // namespace tomery::app
