/*
 * Puts the library window together and keeps its parts in step with one BrowseState. build() fills
 * in what the context leaves out, makes the columns and the toolbar, connects the state's signals
 * and then shows the first detail page. After that, actions mostly change the state, and its
 * signals lead to the update methods that switch pages, inspector, reader layer and collection
 * sheet. Query answers about the library's presence decide between the book list and the
 * invitation. Closing the reader clears the state first and saves the session afterwards. A window
 * with an open error holds a message instead of these parts.
 */
#include "LibraryWindow.hpp"

#include "BrowserHost.hpp"
#include "CatalogErrorView.hpp"
#include "EmptyLibraryView.hpp"
#include "LibraryToolbar.hpp"
#include "LibraryWindows.hpp"
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Books/CoverSource.hpp"
#include "Tomery/Collections/CollectionSheetView.hpp"
#include "Tomery/Collections/CollectionSteps.hpp"
#include "Tomery/Collections/SaveSearchButton.hpp"
#include "Tomery/Following/FollowSeriesButton.hpp"
#include "Tomery/Following/FollowedNames.hpp"
#include "Tomery/Following/FollowingView.hpp"
#include "Tomery/Following/SeriesHeaderMenus.hpp"
#include "Tomery/Devices/KindleEmailLine.hpp"
#include "Tomery/Inspector/BookPeopleSections.hpp"
#include "Tomery/Inspector/InspectorFactories.hpp"
#include "Tomery/Sidebar/LibrarySidebar.hpp"
#include "Tomery/BookGrid/BookCollectionView.hpp"
#include "Tomery/BookTable/BookTableView.hpp"

#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/LedgerExtras.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Records/LibraryRoot.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/GuiClock.hpp"
#include "Platform/GuiExecutor.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QAction>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFrame>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QMessageBox>
#include <QMimeData>
#include <QParallelAnimationGroup>
#include <QPropertyAnimation>
#include <QSplitter>
#include <QStackedLayout>
#include <QStackedWidget>
#include <QTimer>
#include <QUndoStack>
#include <QUrl>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookFilter;

namespace {

QString sceneTitle() {
    const auto& info = sceneInfo(Scene::library);
    return QString::fromUtf8(info.title.data(), static_cast<qsizetype>(info.title.size()));
}

}  // namespace

// Without an error this is a window on no catalog: openWindow gets a function that does nothing,
// and build() leaves out what needs an engine. With an error build() isn't run, so there is no
// toolbar, sidebar or browser.
LibraryWindow::LibraryWindow(std::optional<std::string> openError, QWidget* parent) : QMainWindow(parent) {
    if (!openError) {
        context_.openWindow = [](Scene, std::optional<std::int64_t>) {};
        build();
        return;
    }
    setWindowTitle(sceneTitle());
    setObjectName("library");
    showsError_ = true;
    ownPreferences_ = platform::PreferenceStore::inMemory();
    // The error window needs a state too: the destructor, closeEvent() and shown() use it without
    // a check.
    state_ = new BrowseState(*ownPreferences_, this);
    setCentralWidget(new CatalogErrorView(QString::fromStdString(*openError), this));
    setMinimumSize(500, 300);
    const auto& info = sceneInfo(Scene::library);
    resize(info.width, info.height);
}

LibraryWindow::LibraryWindow(Context context, QWidget* parent) : QMainWindow(parent), context_(std::move(context)) {
    build();
}

// state_ is a child object and still alive here; Qt deletes the children only after this body. The
// query handles are dropped here because their callbacks capture this window.
LibraryWindow::~LibraryWindow() {
    LibraryWindows::shared().registerWindow(nullptr, *state_);
    rootsHandle_ = {};
    settingHandle_ = {};
}

void LibraryWindow::build() {
    setWindowTitle(sceneTitle());
    setObjectName("library");
    setMinimumSize(900, 560);
    const auto& info = sceneInfo(Scene::library);
    resize(info.width, info.height);
    setAcceptDrops(true);

    // This comes first, since the reader views, the browse state and the browser are all made from
    // the preferences. The window owns the in-memory store; the context only points to it.
    if (!context_.preferences) {
        ownPreferences_ = platform::PreferenceStore::inMemory();
        context_.preferences = ownPreferences_.get();
    }
    if (!context_.reader)
        context_.reader = std::make_shared<ReaderViews>(*context_.preferences,
                                                        [open = context_.openWindow] { open(Scene::settings, std::nullopt); });
    if (!context_.gui) context_.gui = std::make_shared<platform::GuiExecutor>();
    if (!context_.clock) context_.clock = std::make_shared<platform::GuiClock>();
    state_ = new BrowseState(*context_.preferences, this);
    undoStack_ = new QUndoStack(this);
    undoAction_ = undoStack_->createUndoAction(this);
    undoAction_->setShortcut(QKeySequence::Undo);
    // Ctrl+Shift+Z only: the platform's Redo also lists Ctrl+Y, which is Quick Look's.
    redoAction_ = undoStack_->createRedoAction(this);
    redoAction_->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
    // A shortcut works only for an action that belongs to a widget, so both are added to the
    // window itself.
    addAction(undoAction_);
    addAction(redoAction_);
    const auto* engine = context_.engine;
    // queries_ is made only with both an engine and workers. Wherever queries_ is set, the code
    // below may therefore use engine without another check.
    if (engine && context_.workers)
        queries_ = ViewQueries::make(
            {engine->database(), engine->books()->edits(), context_.workers, context_.gui, context_.clock});
    // Keeps the process's followed names current while this window lives.
    if (queries_) new FollowedSeriesWatcher(queries_, this);
    // Series headers offer following when the lists are grouped by series.
    if (queries_ && !context_.table.seriesMenus)
        context_.table.seriesMenus = std::make_shared<SeriesHeaderMenus>(
            SeriesFollowing::Context{engine->following(), queries_->parts().fetches, queries_->parts().main, {}},
            undoStack_);
    // The ledger's owners, devices and progress columns, observed while one of them shows.
    if (queries_ && !context_.table.extras)
        context_.table.extras = [parts = queries_->parts()](catalog::LedgerExtras::Sink sink) {
            return catalog::LedgerExtras::observe(parts.database, {parts.fetches, parts.clock},
                                                  catalog::OffMainScheduler(parts.main), std::move(sink));
        };

    splitter_ = new QSplitter(Qt::Horizontal, this);
    splitter_->setObjectName("librarySplitter");
    splitter_->setChildrenCollapsible(false);

    // Sidebar column: the sidebar, or the reader's contents.
    sidebarColumn_ = new QStackedWidget(splitter_);
    sidebarColumn_->setMinimumWidth(200);
    sidebarColumn_->setMaximumWidth(320);
    sidebar_ = new LibrarySidebar(queries_, sidebarColumn_);
    sidebarColumn_->addWidget(sidebar_);
    // The signals connected further down tell of changes only, so the sidebar gets the present
    // scope and loading state here.
    sidebar_->setScope(state_->scope());
    sidebar_->setLoadsCounts(state_->listHasLoaded());
    sidebar_->onSelect = [this](const BookFilter::Scope& scope) { state_->goToScope(scope); };
    sidebar_->onEditCollection = [this](const catalog::SmartCollection& c) {
        state_->setCollectionSheet(CollectionSheet{CollectionSheet::Edit{c}});
    };
    sidebar_->onRenameCollection = [this](const catalog::SmartCollection& c) {
        state_->setCollectionSheet(CollectionSheet{CollectionSheet::Rename{c}});
    };
    if (engine && context_.workers && !context_.collections) {
        collectionQueue_ = std::make_shared<catalog::SerialExecutor>(context_.workers);
        context_.collections = std::make_shared<CollectionSteps>(engine->collections(), collectionQueue_, context_.gui);
    }
    sidebar_->onDeleteCollection = [this](const catalog::SmartCollection& c) {
        if (!context_.engine) return;
        if (context_.deleteCollection) return context_.deleteCollection(c, *state_);
        if (context_.collections) context_.collections->deleteCollection(c, *state_, undoStack_);
    };

    // Detail column: the library area with the reader layer over it, then the divider and the activity bar.
    auto* detail = new QWidget(splitter_);
    detail->setObjectName("detailColumn");
    auto* column = new QVBoxLayout(detail);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* layered = new QWidget(detail);
    layers_ = new QStackedLayout(layered);
    // All layers stay visible at once, with the current one on top; this is what lets the reader
    // fade in and out over the list.
    layers_->setStackingMode(QStackedLayout::StackAll);
    libraryArea_ = new QStackedWidget(layered);
    layers_->addWidget(libraryArea_);
    BookBrowser::Environment environment;
    environment.queries = queries_;
    environment.table = context_.table;
    if (engine && context_.workers) environment.grid.covers = CoverSource{engine->covers(), context_.workers, context_.gui};
    environment.grid.commands = context_.table.commands;
    environment.grid.seriesMenus = context_.table.seriesMenus;
    environment.probe = context_.probe;
    browserHost_ = new BrowserHost(*state_, *context_.preferences, std::move(environment), libraryArea_);
    libraryArea_->addWidget(browserHost_);
    emptyLibrary_ = new EmptyLibraryView(
        [this] {
            if (context_.flows) context_.flows->chooseCalibreLibrary(context_.engine, this);
        },
        [this] {
            if (context_.flows) context_.flows->chooseBooksToImport(context_.engine, this);
        },
        libraryArea_);
    libraryArea_->addWidget(emptyLibrary_);
    column->addWidget(layered, 1);
    auto* divider = new QFrame(detail);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    divider_ = divider;
    column->addWidget(divider_);
    ActivityBar::Setup activity;
    activity.queries = queries_;
    activity.engine = engine;
    activity.services = context_.activity;
    activity.preferences = context_.preferences;
    activity.openWindow = [this](Scene scene) { context_.openWindow(scene, std::nullopt); };
    activityBar_ = new ActivityBar(std::move(activity), detail);
    column->addWidget(activityBar_);

    // The book and selection inspectors, unless the context brings its own.
    if (!context_.inspectors.book && !context_.inspectors.selection) {
        InspectorEnvironment inspection;
        inspection.engine = engine;
        inspection.queries = queries_;
        if (engine && context_.workers) inspection.covers = CoverSource{engine->covers(), context_.workers, context_.gui};
        inspection.commands = context_.table.commands;
        // The stack is looked up at each call through a QPointer, so callers get null once the
        // window has deleted it.
        inspection.undoStack = [stack = QPointer<QUndoStack>(undoStack_)] { return stack.data(); };
        inspection.workers = context_.workers;
        inspection.gui = context_.gui;
        if (queries_)
            inspection.makeFollowButton = [following = SeriesFollowing::Context{engine->following(),
                                                                                  queries_->parts().fetches,
                                                                                  queries_->parts().main, {}},
                                           stack = QPointer<QUndoStack>(undoStack_)](const std::string& name,
                                                                                    QWidget* parent) -> QWidget* {
                return new FollowSeriesButton(name, following, [stack] { return stack.data(); }, parent);
            };
        if (queries_) {
            PeopleSectionsEnvironment people;
            people.engine = engine;
            people.queries = queries_;
            people.commands = context_.table.commands;
            people.flows = context_.flows;
            people.monitor = context_.devices;
            people.connected = context_.connectedDevices;
            people.workers = context_.workers;
            people.gui = context_.gui;
            people.makeKindleEmailLine = context_.makeKindleEmailLine;
            if (!people.makeKindleEmailLine)
                people.makeKindleEmailLine = [queries = queries_](std::int64_t id, QWidget* parent) -> QWidget* {
                    return new KindleEmailLine(id, queries, {}, parent);
                };
            inspection.makePeopleSections = [people](std::int64_t id, QWidget* parent) -> QWidget* {
                return new BookPeopleSections(id, people, parent);
            };
        }
        context_.inspectors = inspectorFactories(std::move(inspection));
    }
    inspector_ = new InspectorHost(*state_, context_.inspectors, splitter_);
    inspector_->setMinimumWidth(280);
    inspector_->setMaximumWidth(420);

    // The order of these calls gives the column numbers used below. Only the detail column has a
    // stretch factor above 0, so it takes the room gained when the window widens.
    splitter_->addWidget(sidebarColumn_);
    splitter_->addWidget(detail);
    splitter_->addWidget(inspector_);
    splitter_->setStretchFactor(0, 0);
    splitter_->setStretchFactor(1, 1);
    splitter_->setStretchFactor(2, 0);
    // The sizes add up to the scene's width: at 900 the detail column would get 900 - 240 - 330 =
    // 330, at 1200 it would get 630. The side widths lie within the limits set above, 200 to 320
    // and 280 to 420.
    splitter_->setSizes({240, info.width - 240 - 330, 330});
    setCentralWidget(splitter_);

    LibraryToolbar::Actions actions;
    actions.addBooks = [this] {
        if (context_.flows) context_.flows->chooseBooksToImport(context_.engine, this);
    };
    actions.closeReader = [this] { closeReader(); };
    actions.moveReaderToOwnWindow = [this] { moveReaderToOwnWindow(); };
    actions.makeSaveSearch = [this](QWidget* parent) -> QWidget* {
        if (context_.makeSaveSearch) return context_.makeSaveSearch(*state_, parent);
        return new SaveSearchButton(*state_, parent);
    };
    // The toolbar connects itself to the state here, before the connections below. Qt calls slots
    // in the order they were connected, so on a reader change the toolbar has its new items before
    // updateReader() runs.
    toolbar_ = new LibraryToolbar(*state_, *context_.reader, std::move(actions), this);
    addToolBar(Qt::TopToolBarArea, toolbar_);
    setUnifiedTitleAndToolBarOnMac(true);

    // The window's own shortcuts, also while a book is open in its reader.
    auto shortcut = [this](const QString& title, QKeySequence keys, std::function<void()> act) {
        auto* action = new QAction(title, this);
        action->setShortcut(keys);
        action->setShortcutContext(Qt::WindowShortcut);
        connect(action, &QAction::triggered, this, std::move(act));
        addAction(action);
    };
    // A request is a count going up, not a flag: two in a row are told apart, and nothing has to
    // reset it.
    shortcut("Find", QKeySequence(Qt::CTRL | Qt::Key_F),
             [this] { state_->setSearchFocusRequests(state_->searchFocusRequests() + 1); });
    // With a book open this still changes the state's layout, though no picker is shown; the
    // toolbar reads it when its library items come back.
    shortcut("Covers", QKeySequence(Qt::CTRL | Qt::Key_1), [this] { state_->setLayout(LibraryLayout::grid); });
    shortcut("Ledger", QKeySequence(Qt::CTRL | Qt::Key_2), [this] { state_->setLayout(LibraryLayout::list); });

    connect(browserHost_, &BrowserHost::titleChanged, this, [this](const QString& title, const QString& subtitle) {
        browserTitle_ = {title, subtitle};
        showBrowserTitle();
    });
    connect(state_, &BrowseState::scopeChanged, this, [this] {
        sidebar_->setScope(state_->scope());
        updateDetail();
    });
    connect(state_, &BrowseState::listHasLoadedChanged, this,
            [this] { sidebar_->setLoadsCounts(state_->listHasLoaded()); });
    connect(state_, &BrowseState::showsInspectorChanged, this, &LibraryWindow::updateInspector);
    connect(state_, &BrowseState::readerChanged, this, &LibraryWindow::updateReader);
    connect(state_, &BrowseState::collectionSheetChanged, this, &LibraryWindow::updateCollectionSheet);
    if (auto* flows = context_.flows) {
        connect(flows, &BookFlows::libraryRequested, this, [this](const BookFilter& place) { state_->show(place); });
        connect(flows, &BookFlows::recentlyDeletedRequested, this,
                [this] { state_->goToScope(BookFilter::Scope::recentlyDeleted()); });
        connect(flows, &BookFlows::problemChanged, this, &LibraryWindow::showProblem);
    }

    new LibraryWindows::Watcher(*state_, this);
    LibraryWindows::shared().offerOpenWindow([open = context_.openWindow](const std::string& identifier) {
        if (auto scene = sceneFrom(identifier)) open(*scene, std::nullopt);
    });
    // These calls need the widgets and connections made above. showProblem() catches a problem
    // that was set before the window began to listen.
    followLibraryPresence();
    updateDetail();
    showProblem();
}

// Follows two facts: whether there are library roots, and whether the library count is above zero.
// Each answer is stored in its own member and runs updateDetail() again, so they may come in
// either order. The handles stay in members until the destructor drops them.
void LibraryWindow::followLibraryPresence() {
    if (!queries_) return;
    using Roots = catalog::FixedSQLRequest<catalog::LibraryRoot>;
    rootsHandle_ = queries_->follow(
        queries_->key(Roots(catalog::LibraryRoot::selection()), queries_->scheduler()),
        std::function<void(const ViewQueries::Result<Roots>&)>([this](const ViewQueries::Result<Roots>& result) {
            // A failed result is passed over, so the last good answer stays; with none yet, the
            // window goes on assuming a library.
            if (!result) return;
            hasRoots_ = !(*result)->empty();
            updateDetail();
        }),
        {});
    using Count = catalog::FixedCountRequest;
    settingHandle_ = queries_->follow(
        queries_->key(Count(catalog::WindowQueries::hasLibraryCount()), queries_->scheduler()),
        std::function<void(const ViewQueries::Result<Count>&)>([this](const ViewQueries::Result<Count>& result) {
            if (!result) return;
            hasLibrarySetting_ = **result > 0;
            updateDetail();
        }),
        {});
}

// The library option settles the matter alone. Otherwise, no roots and a count of 0 give false,
// and the invitation shows; no roots and a count of 1 give true; no roots with the count still to
// come give true for now.
bool LibraryWindow::libraryPresent() const {
    if (context_.options.library) return true;
    // Until both have answered, the window assumes a library rather than flash the invitation.
    if (!hasRoots_ || !hasLibrarySetting_) return true;
    return *hasRoots_ || *hasLibrarySetting_;
}

// Picks one of three pages and can be called again at any time: an unchanged choice switches
// nothing. The Following page is made when first needed and dropped on leaving, so each visit gets
// a new one. It can take the place of the book list only, so without a library the invitation
// shows even in that scope.
void LibraryWindow::updateDetail() {
    QWidget* shown = emptyLibrary_;
    if (!queries_ || libraryPresent()) {
        shown = browserHost_;
        if (state_->scope().is<BookFilter::Scope::Following>()) {
            if (!following_) {
                following_ = context_.makeFollowing ? context_.makeFollowing(*state_, libraryArea_) : makeFollowing();
                following_->setObjectName("followingView");
                libraryArea_->addWidget(following_);
            }
            shown = following_;
        }
    }
    // A window without a catalog has no library to invite books into either; it shows the (empty) list.
    if (libraryArea_->currentWidget() != shown) libraryArea_->setCurrentWidget(shown);
    // The page was switched just above, so the view is no longer the current one when it goes. The
    // window title then returns to the browser's last one, which was stored while Following was
    // shown.
    if (shown != following_ && following_) {
        following_->deleteLater();
        following_ = nullptr;
        showBrowserTitle();
    }
}

void LibraryWindow::showBrowserTitle() {
    // The Following place titles the window itself; the list behind it still follows the catalog.
    if (following_ && libraryArea_->currentWidget() == following_) return;
    setWindowTitle(browserTitle_.first.isEmpty() ? sceneTitle() : browserTitle_.first);
    toolbar_->setSubtitle(browserTitle_.second);
}

QWidget* LibraryWindow::makeFollowing() {
    auto* view = new FollowingView(*state_, libraryArea_);
    if (context_.engine)
        view->setEnvironment({queries_, context_.engine->following(), context_.engine->releases(),
                              [stack = QPointer<QUndoStack>(undoStack_)] { return stack.data(); }, {}, {}});
    // The Following place titles the window itself.
    auto title = [this, view] {
        if (libraryArea_->currentWidget() != view) return;
        setWindowTitle(view->title());
        toolbar_->setSubtitle(view->subtitle());
    };
    connect(view, &FollowingView::titleChanged, this, title);
    // The caller adds the view to libraryArea_ only after this function returns. Set right now,
    // the title would fail the check for the current page; on the next turn of the event loop the
    // view is in place. With the view as context, the call is dropped if the view is deleted
    // first.
    QTimer::singleShot(0, view, title);
    return view;
}

// An open book hides the inspector without changing showsInspector(), so it comes back with the
// list if it was open before.
void LibraryWindow::updateInspector() { inspector_->setVisible(state_->showsInspector() && !state_->reader()); }

namespace {

// The frame every stacked layer fills: the one the layer beneath (the library) has.
QRect layerFrame(const QLayout* layers) {
    auto* first = layers->itemAt(0);
    return first && first->widget() ? first->widget()->geometry() : layers->parentWidget()->rect();
}

}  // namespace

void LibraryWindow::focusBookList() {
    // The first cover grid or table of the window, depth first in child order; else the window itself.
    for (auto* widget : centralWidget()->findChildren<QWidget*>()) {
        if (!qobject_cast<BookCollectionView*>(widget) && !qobject_cast<BookTableView*>(widget)) continue;
        // A grid or table on a hidden page is passed over, since focus there would leave the
        // keyboard without a visible target.
        if (!widget->isVisibleTo(this)) continue;
        widget->setFocus(Qt::OtherFocusReason);
        return;
    }
    setFocus(Qt::OtherFocusReason);
}

// Handles opening, closing and going from one book straight to another. The old layer is first
// handed to leaveReader(), which takes it out of the stack and lets it fade; only then are the
// members cleared and, with a session, filled again.
void LibraryWindow::updateReader() {
    const auto& session = state_->reader();
    // Leaving the reader hands the keyboard to the book list on the next turn, once the list is back.
    if (readerLayer_ && !session) QTimer::singleShot(0, this, &LibraryWindow::focusBookList);
    if (readerLayer_) leaveReader(readerLayer_);
    if (readerContents_) readerContents_->deleteLater();
    readerLayer_ = nullptr;
    readerContents_ = nullptr;
    if (session) {
        readerContents_ = context_.reader->makeContents(session, sidebarColumn_);
        readerContents_->setObjectName("readerContents");
        sidebarColumn_->addWidget(readerContents_);
        sidebarColumn_->setCurrentWidget(readerContents_);
        readerLayer_ = context_.reader->makeReader(session, layers_->parentWidget());
        readerLayer_->setObjectName("readerLayer");
        layers_->addWidget(readerLayer_);
        layers_->setCurrentWidget(readerLayer_);
        // The reader fades in over the list, which stays beneath it.
        auto* fade = new QGraphicsOpacityEffect(readerLayer_);
        fade->setOpacity(0);
        readerLayer_->setGraphicsEffect(fade);
        auto* animation = new QPropertyAnimation(fade, "opacity", readerLayer_);
        animation->setDuration(readerTransitionMs);
        animation->setStartValue(0.0);
        animation->setEndValue(1.0);
        animation->setEasingCurve(QEasingCurve::OutCubic);
        // While the effect is set, Qt draws the whole reader into an off-screen image first, so it
        // is taken off once the reader is fully opaque.
        connect(animation, &QPropertyAnimation::finished, readerLayer_, [layer = readerLayer_] {
            if (layer) layer->setGraphicsEffect(nullptr);
        });
        animation->start(QAbstractAnimation::DeleteWhenStopped);
        // Together with the fade it grows from 0.98 of its frame around the centre.
        auto* scale = new QVariantAnimation(readerLayer_);
        scale->setDuration(readerTransitionMs);
        scale->setStartValue(readerEntryScale);
        scale->setEndValue(1.0);
        scale->setEasingCurve(QEasingCurve::OutCubic);
        // The frame is read again at each step, so the animation follows a window that is resized
        // meanwhile. At 0.98 a frame of 1000 by 800 gives 980 by 784, centred, with 10 free on the
        // left and right and 8 at the top and bottom.
        const auto scaleTo = [layer = readerLayer_, layers = layers_](const QVariant& value) {
            if (!layer) return;
            const QRect full = layerFrame(layers);
            const double factor = value.toDouble();
            QRect frame(0, 0, qRound(full.width() * factor), qRound(full.height() * factor));
            frame.moveCenter(full.center());
            layer->setGeometry(frame);
        };
        connect(scale, &QVariantAnimation::valueChanged, readerLayer_, scaleTo);
        scaleTo(readerEntryScale);
        connect(scale, &QVariantAnimation::finished, readerLayer_, [layer = readerLayer_, layers = layers_] {
            if (layer) layer->setGeometry(layerFrame(layers));
        });
        scale->start(QAbstractAnimation::DeleteWhenStopped);
    } else {
        // The sidebar and the library area were kept all along, so closing only makes them current
        // again.
        sidebarColumn_->setCurrentWidget(sidebar_);
        layers_->setCurrentWidget(libraryArea_);
        // The list is back beneath the reader that is still leaving.
        if (leavingReader_) leavingReader_->raise();
    }
    divider_->setVisible(!session);
    activityBar_->setVisible(!session);
    updateInspector();
}

// Takes a layer that is still in the stack and sees to its end: when the animations finish the
// layer deletes itself, and its effect and animations go with it as its children.
void LibraryWindow::leaveReader(QWidget* layer) {
    // One leaving at a time: an earlier one still on its way goes now.
    if (leavingReader_) leavingReader_->deleteLater();
    leavingReader_ = layer;
    const QRect full = layerFrame(layers_);
    // Out of the stack, so the stack neither shows nor places it; it lies over the layers until it has gone.
    layers_->removeWidget(layer);
    layer->setObjectName("leavingReader");
    // Clicks go through to what lies beneath, so the list can be used while the old reader is
    // still fading.
    layer->setAttribute(Qt::WA_TransparentForMouseEvents);
    layer->setGeometry(full);
    layer->show();
    layer->raise();
    // It fades and shrinks back to 0.98 of its frame around the centre, as it came, then goes.
    auto* fade = new QGraphicsOpacityEffect(layer);
    fade->setOpacity(1);
    layer->setGraphicsEffect(fade);
    auto* leave = new QParallelAnimationGroup(layer);
    leave->setObjectName("readerLeave");
    auto* opacity = new QPropertyAnimation(fade, "opacity", leave);
    opacity->setDuration(readerTransitionMs);
    opacity->setStartValue(1.0);
    opacity->setEndValue(0.0);
    opacity->setEasingCurve(QEasingCurve::OutCubic);
    auto* scale = new QVariantAnimation(leave);
    scale->setDuration(readerTransitionMs);
    scale->setStartValue(1.0);
    scale->setEndValue(readerEntryScale);
    scale->setEasingCurve(QEasingCurve::OutCubic);
    // With layer as the receiver, the connection ends when the layer is deleted, so the plain
    // pointer isn't used after that. Halfway through, OutCubic has covered 0.875 of the way: the
    // factor is 1 - 0.02 * 0.875 = 0.9825, and a width of 800 becomes 786.
    connect(scale, &QVariantAnimation::valueChanged, layer, [layer, layers = layers_](const QVariant& value) {
        const QRect frame = layerFrame(layers);
        QRect scaled(0, 0, qRound(frame.width() * value.toDouble()), qRound(frame.height() * value.toDouble()));
        scaled.moveCenter(frame.center());
        layer->setGeometry(scaled);
    });
    connect(leave, &QAbstractAnimation::finished, layer, &QObject::deleteLater);
    leave->start();
}

// The local copy of the session matters: setReader(nullptr) ends the state's hold on it, and the
// save still needs it. Clearing the state first brings the list back without waiting for the
// store.
void LibraryWindow::closeReader() {
    const auto session = state_->reader();
    if (!session) return;
    state_->setReader(nullptr);
    // The save holds the session until the store has answered.
    session->saveNow([session] {});
}

void LibraryWindow::toggleSidebar() {
    // isHidden() tells whether the column itself was hidden, also before the window is shown;
    // isVisible() would be false then in either case.
    sidebarColumn_->setVisible(sidebarColumn_->isHidden());
}

void LibraryWindow::moveReaderToOwnWindow() {
    const auto session = state_->reader();
    if (!session) return;
    state_->setReader(nullptr);
    // The window's own session starts at the place saved here.
    QPointer<LibraryWindow> self(this);
    session->saveNow([self, session] {
        // If this window is deleted before the save answers, the guard is null and no reader
        // window opens.
        if (self) self->context_.openWindow(Scene::reader, session->bookID());
    });
}

// Links that aren't local files are left out: two files and one web link add two items. False
// means that nothing was handed over, and dropEvent() then refuses the drop.
bool LibraryWindow::dropURLs(const QList<QUrl>& urls) {
    std::vector<std::filesystem::path> items;
    for (const auto& url : urls)
        if (url.isLocalFile()) items.emplace_back(url.toLocalFile().toStdString());
    if (!context_.engine || !context_.flows || items.empty()) return false;
    context_.flows->addBooks(*context_.engine, std::move(items));
    return true;
}

void LibraryWindow::dragEnterEvent(QDragEnterEvent* event) {
    const auto* mime = event->mimeData();
    bool anyFile = false;
    if (mime && mime->hasUrls())
        for (const auto& url : mime->urls()) anyFile = anyFile || url.isLocalFile();
    if (anyFile && context_.engine) event->acceptProposedAction();
    else event->ignore();
}

void LibraryWindow::dropEvent(QDropEvent* event) {
    const auto* mime = event->mimeData();
    if (mime && mime->hasUrls() && dropURLs(mime->urls())) event->acceptProposedAction();
    else event->ignore();
}

// Runs at the end of build(), on problemChanged and after an alert has closed. An alert already up
// makes the next problem wait, so alerts don't stack.
void LibraryWindow::showProblem() {
    const auto* flows = context_.flows;
    if (!flows || !flows->problem() || problemAlert_) return;
    auto* alert = new QMessageBox(QMessageBox::Warning, "Tomery can’t import that folder",
                                  "Tomery can’t import that folder", QMessageBox::NoButton, this);
    // Plain text keeps a message with angle brackets from being read as markup. The informative
    // label has a format of its own and comes into being with setInformativeText(), so it can be
    // looked up only after that call.
    alert->setTextFormat(Qt::PlainText);
    alert->setInformativeText(QString::fromStdString(*flows->problem()));
    if (auto* reason = alert->findChild<QLabel*>("qt_msgbox_informativelabel")) reason->setTextFormat(Qt::PlainText);
    alert->setObjectName("importProblem");
    alert->addButton("OK", QMessageBox::RejectRole);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    connect(alert, &QMessageBox::finished, this, [this] {
        if (context_.flows) context_.flows->setProblem(std::nullopt);
        // The next problem shows once this alert is gone.
        QTimer::singleShot(0, this, &LibraryWindow::showProblem);
    });
    problemAlert_ = alert;
    alert->open();
}

CollectionSheetView* LibraryWindow::collectionSheet() const { return collectionSheet_; }

// Brings the sheet on screen in line with the state: no value closes it, a value of another
// identity replaces it, and one of the same identity leaves it alone. A presenter from the context
// takes over completely and is told only of wanted sheets, not of closing.
void LibraryWindow::updateCollectionSheet() {
    const auto& wanted = state_->collectionSheet();
    if (context_.presentCollectionSheet) {
        if (wanted) context_.presentCollectionSheet(*this, *wanted);
        return;
    }
    // The sheet shown stays for a value of its identity (another new collection keeps the fields it filled).
    if (collectionSheet_ && (!wanted || collectionSheet_->sheet().identity() != wanted->identity())) {
        // The member is cleared and the signal cut before close(). Otherwise the old sheet's
        // finished signal would set the state back to none, and the sheet now wanted would be
        // lost.
        auto* old = collectionSheet_.data();
        collectionSheet_ = nullptr;
        old->disconnect(this);
        old->close();
    }
    if (!wanted || collectionSheet_) return;
    CollectionSheetView::Setup setup;
    setup.steps = context_.engine ? context_.collections : nullptr;
    setup.queries = queries_;
    setup.undoStack = [stack = QPointer<QUndoStack>(undoStack_)] { return stack.data(); };
    auto* sheet = new CollectionSheetView(*wanted, *state_, std::move(setup), this);
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    collectionSheet_ = sheet;
    connect(sheet, &QDialog::finished, this, [this, sheet] {
        if (collectionSheet_ != sheet) return;
        // The member is cleared before the state: the state's signal comes back into
        // updateCollectionSheet(), which then finds neither a sheet nor a wanted value and stops.
        collectionSheet_ = nullptr;
        state_->setCollectionSheet(std::nullopt);
    });
    sheet->open();
}

// shownOnce_ limits the start-up to the first showing, so hiding and showing again skips it. An
// error window doesn't run it at all. startedUp() is sent even when the context has no start-up
// task.
void LibraryWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    if (shownOnce_ || showsError_) return;
    shownOnce_ = true;
    // The start-up task runs once the window is on screen.
    QTimer::singleShot(0, this, [this] {
        if (context_.startUp) context_.startUp(*this);
        emit startedUp();
    });
}

void LibraryWindow::closeEvent(QCloseEvent* event) {
    // A book open in the window's reader leaves with it.
    closeReader();
    QMainWindow::closeEvent(event);
}

// Starts from the current filter, so a request changes only what it names: with just a search, the
// scope stays. A scope text other than the two compared here means all books. The selection is set
// after the place, and the answer is read back from the state, not copied from the request.
ShownScreen LibraryWindow::showRequest(const ShowRequest& request) {
    if (request.scope || request.search) {
        BookFilter place = state_->currentFilter();
        if (request.scope) {
            if (*request.scope == "recentlyDeleted") place.scope = BookFilter::Scope::recentlyDeleted();
            else if (*request.scope == "following") place.scope = BookFilter::Scope::following();
            else place.scope = BookFilter::Scope::all();
        }
        if (request.search) place.search = *request.search;
        state_->show(place);
    }
    if (request.select) state_->setSelection({request.select->begin(), request.select->end()});
    return shown();
}

// A scope other than the three tested here is reported as "other". showRequest() has no case for
// that text and would take it as all books.
ShownScreen LibraryWindow::shown() const {
    ShownScreen screen;
    const auto& scope = state_->scope();
    screen.scope = scope.is<BookFilter::Scope::RecentlyDeleted>() ? "recentlyDeleted"
                   : scope.is<BookFilter::Scope::Following>()     ? "following"
                   : scope.is<BookFilter::Scope::All>()           ? "all"
                                                                  : "other";
    screen.search = state_->search();
    screen.selection.assign(state_->selection().begin(), state_->selection().end());
    return screen;
}

}  // namespace tomery::app
