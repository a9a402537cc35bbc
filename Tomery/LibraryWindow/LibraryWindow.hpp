#pragma once
// Tomery/LibraryWindow/: the library window and what it is made of: its browse state and layout, the toolbar,
// the hosts of the book list and the inspector, the activity bar, the views it shows without a library or
// catalog, Quick Look and the open windows of the process.
//
// A library window: "Tomery", 1440×900 at first and never smaller than 900×560. A splitter holds the sidebar
// (200–320 wide, 240 at first), the detail column (the book list, the Following view or, before there is a library,
// "Bring in your books", over a divider and the activity bar) and the inspector (280–420, 330 at first). A book
// open in the window's reader takes the sidebar's place with its contents, fades in over the list in 0.18 s, and
// hides the inspector and the activity bar until it closes. The window keeps its own BrowseState; its title is the
// book list's, its subtitle a label at the toolbar's leading edge. Ctrl+F, Ctrl+1 and Ctrl+2 (search, covers,
// ledger) work in every mode. Dropped local files and folders are added to the library; anything else is refused.
// It follows the requests of the shared BookFlows: a place to show, Recently Deleted, an import problem to tell.
// When the catalog can't be opened it shows the catalog error instead (at least 500×300). GUI thread only.
#include "ActivityBar.hpp"
#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/ConnectedDevices.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/Inspector/InspectorHost.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Common/ShowRequest.hpp"
#include "Tomery/BookBrowser/BookBrowser.hpp"
#include "Tomery/Reader/ReaderViews.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Observation/Clock.hpp"

#include <QAction>
#include <QMainWindow>
#include <QMessageBox>
#include <QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QSplitter;
class QUndoStack;
class QStackedWidget;
class QStackedLayout;

namespace tomery::app {

class BrowserHost;
class CollectionSheetView;
class CollectionSteps;
class EmptyLibraryView;
class LibrarySidebar;
class LibraryToolbar;

class LibraryWindow : public QMainWindow {
    Q_OBJECT
public:
    // The reader layer grows from this share of its frame as it fades in, and shrinks back to it as it fades out,
    // over this long.
    static constexpr double readerEntryScale = 0.98;
    static constexpr int readerTransitionMs = 180;
    // What a window is made with; later parts of the app plug their views in through the factories.
    struct Context {
        LaunchOptions options;
        const libraryfs::Engine* engine = nullptr;   // none: nothing loads and nothing is added
        platform::PreferenceStore* preferences = nullptr;  // none: a store in memory of the window's own
        BookFlows* flows = nullptr;
        std::shared_ptr<catalog::Executor> workers;  // reads and writes off the GUI thread
        std::shared_ptr<catalog::Executor> gui;
        std::shared_ptr<catalog::Clock> clock;
        // Opens a window of a scene (a reader window with a book id).
        std::function<void(Scene, std::optional<std::int64_t>)> openWindow = [](Scene, std::optional<std::int64_t>) {};
        std::shared_ptr<ReaderViews> reader;  // none: the reader's own views
        ActivityServices* activity = nullptr;  // none: the inactive stand-in
        InspectorHost::Factories inspectors;
        BookTable::Environment table;  // book commands for the ledger
        // The probe every book list of the window reports what it shows to (a script launch's); none: no one.
        std::shared_ptr<ListProbe> probe;
        // The Following view; none: FollowingView.
        std::function<QWidget*(BrowseState&, QWidget* parent)> makeFollowing;
        // The save-search button of the toolbar; none: SaveSearchButton.
        std::function<QWidget*(BrowseState&, QWidget* parent)> makeSaveSearch;
        // Presents the collection sheet while the browse state holds one; none: CollectionSheetView.
        std::function<void(LibraryWindow&, const CollectionSheet&)> presentCollectionSheet;
        // Deletes a collection shown in the sidebar; none: the undoable deletion of `collections`.
        std::function<void(const catalog::SmartCollection&, BrowseState&)> deleteCollection;
        // The collection steps' store calls and their queue; none: the window's own on `workers`.
        std::shared_ptr<CollectionSteps> collections;
        // What the inspector's people sections know of devices; none: no device remembered, every device away.
        QPointer<DeviceMonitor> devices;
        QPointer<ConnectedDevices> connectedDevices;
        // The book's Send to Kindle line in the inspector; none: the window's own over its queries.
        std::function<QWidget*(std::int64_t bookID, QWidget* parent)> makeKindleEmailLine;
        // Runs when the window first comes on screen (the start-up task).
        std::function<void(LibraryWindow&)> startUp;
    };

    explicit LibraryWindow(Context context, QWidget* parent = nullptr);
    // `openError` set: the window shows the catalog error with that description; otherwise a window without an
    // engine.
    explicit LibraryWindow(std::optional<std::string> openError, QWidget* parent = nullptr);
    ~LibraryWindow() override;

    bool showsCatalogError() const { return showsError_; }
    ShownScreen showRequest(const ShowRequest& request);
    ShownScreen shown() const;

    const Context& context() const { return context_; }
    BrowseState& state() { return *state_; }
    // The window's observed queries; none without an engine.
    const std::shared_ptr<ViewQueries>& queries() const { return queries_; }
    const libraryfs::Engine* engine() const { return context_.engine; }
    // The window's book opener, made by the start-up; none until then.
    const std::shared_ptr<BookOpener>& opener() const { return opener_; }
    void setOpener(std::shared_ptr<BookOpener> opener) { opener_ = std::move(opener); }

    // The library is present: remembered roots, a "hasLibrary" setting or a --library folder. Until the catalog
    // has answered, the list shows.
    bool libraryPresent() const;
    // Hands the local files and folders among `urls` to the importer in one call; false (refused) when there are
    // none or there is no engine.
    bool dropURLs(const QList<QUrl>& urls);
    // Takes a book out of the window's reader; and moves it into a reader window of its own.
    void closeReader();
    void moveReaderToOwnWindow();
    // Collapses the sidebar pane of the splitter, or brings it back at its former width.
    void toggleSidebar();

    LibraryToolbar* toolbar() const { return toolbar_; }
    QSplitter* splitter() const { return splitter_; }
    LibrarySidebar* sidebar() const { return sidebar_; }
    BrowserHost* browserHost() const { return browserHost_; }
    EmptyLibraryView* emptyLibrary() const { return emptyLibrary_; }
    InspectorHost* inspector() const { return inspector_; }
    ActivityBar* activityBar() const { return activityBar_; }
    QWidget* readerLayer() const { return readerLayer_; }
    QWidget* readerContents() const { return readerContents_; }
    // The reader layer still fading out after the reader closed or changed; none once it has gone.
    QWidget* leavingReader() const { return leavingReader_; }
    QMessageBox* problemAlert() const { return problemAlert_; }
    QWidget* followingView() const { return following_; }
    // The collection sheet shown, if any.
    CollectionSheetView* collectionSheet() const;
    const std::shared_ptr<CollectionSteps>& collectionSteps() const { return context_.collections; }
    // The window's undo steps (following a series, …); Ctrl+Z and Ctrl+Shift+Z in the window.
    QUndoStack* undoStack() const { return undoStack_; }
    // The window's Undo and Redo, for its Edit menu.
    QAction* undoAction() const { return undoAction_; }
    QAction* redoAction() const { return redoAction_; }

signals:
    // The start-up task ran.
    void startedUp();

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void build();
    void followLibraryPresence();
    void updateDetail();
    void showBrowserTitle();
    QWidget* makeFollowing();
    void updateInspector();
    void updateReader();
    void leaveReader(QWidget* layer);
    void focusBookList();
    void showProblem();
    void updateCollectionSheet();

    Context context_;
    std::unique_ptr<platform::PreferenceStore> ownPreferences_;
    BrowseState* state_ = nullptr;
    std::shared_ptr<ViewQueries> queries_;
    bool showsError_ = false;
    bool shownOnce_ = false;
    std::shared_ptr<BookOpener> opener_;

    QSplitter* splitter_ = nullptr;
    QStackedWidget* sidebarColumn_ = nullptr;
    LibrarySidebar* sidebar_ = nullptr;
    QStackedWidget* libraryArea_ = nullptr;
    QStackedLayout* layers_ = nullptr;
    BrowserHost* browserHost_ = nullptr;
    EmptyLibraryView* emptyLibrary_ = nullptr;
    QPointer<QWidget> following_;
    // The list's last title and subtitle: shown whenever the Following place isn't.
    std::pair<QString, QString> browserTitle_;
    QUndoStack* undoStack_ = nullptr;
    QAction* undoAction_ = nullptr;
    QAction* redoAction_ = nullptr;
    QWidget* divider_ = nullptr;
    ActivityBar* activityBar_ = nullptr;
    InspectorHost* inspector_ = nullptr;
    LibraryToolbar* toolbar_ = nullptr;
    QPointer<QWidget> readerLayer_;
    QPointer<QWidget> readerContents_;
    QPointer<QWidget> leavingReader_;
    QPointer<QMessageBox> problemAlert_;
    QPointer<CollectionSheetView> collectionSheet_;
    std::shared_ptr<catalog::Executor> collectionQueue_;

    std::optional<bool> hasRoots_;
    std::optional<bool> hasLibrarySetting_;
    catalog::ObservationHandle rootsHandle_;
    catalog::ObservationHandle settingHandle_;
};

}  // namespace tomery::app
