/*
 * Shows the window's BrowseState as toolbar items and turns clicks and typing into calls on that
 * state or on the given actions. The flow runs in a circle: a click writes to the state, the
 * state's signal comes back, and the matching update method sets checks, enabling and text. The
 * constructor builds the search box once and connects the signals; rebuild() replaces the inner
 * toolbar when the window goes between library and reader. Item pointers of the mode not shown are
 * null, so updates of those items check them first.
 */
#include "LibraryToolbar.hpp"

#include "Tomery/Common/PlatformKeys.hpp"
#include "Tomery/Common/PaletteSymbol.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QToolButton>

#include <algorithm>

namespace tomery::app {

using catalog::BookFilter;
using catalog::ScopePolicy;

QString sortTitle(BookFilter::Sort sort) {
    switch (sort) {
    case BookFilter::Sort::title: return "Title";
    case BookFilter::Sort::author: return "Author";
    case BookFilter::Sort::series: return "Series";
    case BookFilter::Sort::recent: return "Recently Added";
    case BookFilter::Sort::deleted: return "Date Deleted";
    case BookFilter::Sort::reading: return "Reading First";
    }
    return {};
}

QString groupingTitle(BookFilter::Grouping grouping) {
    switch (grouping) {
    case BookFilter::Grouping::none: return "None";
    case BookFilter::Grouping::author: return "Author";
    case BookFilter::Grouping::series: return "Series";
    }
    return {};
}

// state and reader are kept as references, so both must outlive the toolbar. rebuild() comes last
// because it needs row_, trailing_ and search_.
LibraryToolbar::LibraryToolbar(BrowseState& state, ReaderViews& reader, Actions actions, QWidget* parent)
    : QToolBar(parent), state_(state), reader_(reader), actions_(std::move(actions)) {
    setObjectName("libraryToolbar");
    setMovable(false);
    setFloatable(false);
    setToolButtonStyle(Qt::ToolButtonIconOnly);

    auto* container = new QWidget(this);
    auto* row = new QHBoxLayout(container);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    row_ = row;

    // The search box's own container, after the items: it keeps its width when the window narrows.
    trailing_ = new QWidget(container);
    auto* trailingRow = new QHBoxLayout(trailing_);
    trailingRow->setContentsMargins(0, 0, 0, 0);
    search_ = new QLineEdit(trailing_);
    search_->setObjectName("searchBox");
    search_->setPlaceholderText(searchPlaceholder);
    search_->setClearButtonEnabled(true);
    // Wide enough for the whole hint where the window allows.
    search_->setMinimumWidth(std::min(360, search_->fontMetrics().horizontalAdvance(searchPlaceholder) + 48));
    // The minimum is the hint's width plus 48, capped at this maximum: a hint 280 wide gives 328,
    // one 330 wide gives 360, and then the box has a fixed width.
    search_->setMaximumWidth(360);
    search_->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    search_->setAccessibleName("Search");
    trailingRow->addWidget(search_);
    trailing_->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Fixed);
    row->addWidget(trailing_, 0);
    addWidget(container);

    // The comparison ends the echo: text set by updateSearch() equals the state's search and isn't
    // written back. After typing, updateSearch() finds the same text and leaves the cursor alone.
    connect(search_, &QLineEdit::textChanged, this, [this](const QString& text) {
        const std::string typed = text.toStdString();
        if (typed != state_.search()) state_.setSearch(typed);
    });

    connect(&state_, &BrowseState::historyChanged, this, &LibraryToolbar::updateHistory);
    connect(&state_, &BrowseState::scopeChanged, this, [this] {
        updateLayout();
        updateSortMenu();
    });
    connect(&state_, &BrowseState::layoutChanged, this, &LibraryToolbar::updateLayout);
    connect(&state_, &BrowseState::sortChanged, this, &LibraryToolbar::updateSortMenu);
    connect(&state_, &BrowseState::groupChanged, this, &LibraryToolbar::updateSortMenu);
    connect(&state_, &BrowseState::searchChanged, this, &LibraryToolbar::updateSearch);
    connect(&state_, &BrowseState::searchFocusRequestsChanged, this, &LibraryToolbar::takeFocusRequest);
    connect(&state_, &BrowseState::readerChanged, this, &LibraryToolbar::rebuild);
    // setChecked() emits toggled but not triggered, so following the state here doesn't flip it
    // again.
    connect(&state_, &BrowseState::showsInspectorChanged, this, [this] {
        if (inspector_) inspector_->setChecked(state_.showsInspector());
    });
    rebuild();
}

// The text is kept as well as shown: while a book is open there is no label, and
// buildLibraryItems() makes the next one from subtitleText_.
void LibraryToolbar::setSubtitle(const QString& subtitle) {
    subtitleText_ = subtitle;
    if (subtitle_) subtitle_->setText(subtitle);
}

QAction* LibraryToolbar::addItem(const QString& title, const char* symbol, const QString& walkLabel) {
    auto* action = items_->addAction(symbolIcon(symbol), title);
    if (auto* button = items_->widgetForAction(action)) WalkTargets::label(button, walkLabel);
    return action;
}

// Acts only when the mode changes. The constructor's call always goes through, even if readerMode_
// already matches, because items_ is still null.
void LibraryToolbar::rebuild() {
    const bool readerMode = static_cast<bool>(state_.reader());
    if (items_ && readerMode == readerMode_) return;
    readerMode_ = readerMode;
    // The items are made anew for each mode.
    delete items_;
    // Deleting the old inner toolbar took its buttons and actions along, since they are its
    // children; the QPointer members to them became null by themselves.
    items_ = new QToolBar(row_->parentWidget());
    items_->setObjectName("toolbarItems");
    items_->setMovable(false);
    items_->setFloatable(false);
    // Ignoring the size hint lets this toolbar become narrower than its items, so the search box
    // can keep its width.
    items_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    row_->insertWidget(0, items_, 1);
    if (readerMode) buildReaderItems();
    else buildLibraryItems();
}

void LibraryToolbar::buildLibraryItems() {
    trailing_->show();
    library_ = nullptr;
    newWindow_ = nullptr;

    subtitle_ = new QLabel(subtitleText_, items_);
    subtitle_->setObjectName("windowSubtitle");
    subtitle_->setTextFormat(Qt::PlainText);
    subtitle_->setContentsMargins(6, 0, 10, 0);
    items_->addWidget(subtitle_);

    back_ = addItem("Back", "chevron.left", "Back");
    // The reader's Library item uses the same keys. The two never exist together, as each mode's
    // items replace the other's, so the shortcut isn't ambiguous.
    back_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketLeft));
    back_->setToolTip(platformText("Back (⌘[)"));
    connect(back_, &QAction::triggered, this, [this] { state_.goBack(); });
    forward_ = addItem("Forward", "chevron.right", "Forward");
    forward_->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_BracketRight));
    forward_->setToolTip(platformText("Forward (⌘])"));
    connect(forward_, &QAction::triggered, this, [this] { state_.goForward(); });
    items_->addSeparator();

    layoutGroup_ = new QActionGroup(items_);
    layoutGroup_->setExclusive(true);
    covers_ = items_->addAction(symbolIcon("square.grid.2x2"), "Covers");
    ledger_ = items_->addAction(symbolIcon("list.bullet"), "Ledger");
    for (auto* action : {covers_.data(), ledger_.data()}) {
        action->setCheckable(true);
        layoutGroup_->addAction(action);
        if (auto* button = items_->widgetForAction(action)) button->setAccessibleName(action->text());
    }
    // These listen to triggered, not to toggled: updateLayout() can check Covers for a scope that
    // forces it without overwriting the layout the user chose.
    connect(covers_, &QAction::triggered, this, [this] { state_.setLayout(LibraryLayout::grid); });
    connect(ledger_, &QAction::triggered, this, [this] { state_.setLayout(LibraryLayout::list); });

    sort_ = new QToolButton(items_);
    sort_->setText("Sort");
    sort_->setIcon(symbolIcon("arrow.up.arrow.down"));
    sort_->setAccessibleName("Sort");
    sort_->setPopupMode(QToolButton::InstantPopup);
    sortMenu_ = new QMenu("Sort", sort_);
    sort_->setMenu(sortMenu_);
    items_->addWidget(sort_);

    addBooks_ = addItem("Add Books…", "plus", "toolbar: Add Books…");
    addBooks_->setToolTip("Add books, or drop them on the window");
    connect(addBooks_, &QAction::triggered, this, [this] { actions_.addBooks(); });

    inspector_ = addItem("Show Inspector", "sidebar.right", "Show Inspector");
    inspector_->setShortcut(QKeySequence(Qt::ALT | Qt::CTRL | Qt::Key_I));
    // The title stays; the button shows pressed while the inspector is open.
    inspector_->setCheckable(true);
    inspector_->setChecked(state_.showsInspector());
    // The new value comes from the state, not from the button's check mark, which Qt has already
    // flipped by now; showsInspectorChanged then brings the button in line.
    connect(inspector_, &QAction::triggered, this, [this] { state_.setShowsInspector(!state_.showsInspector()); });

    if (actions_.makeSaveSearch)
        if (auto* button = actions_.makeSaveSearch(items_)) items_->addWidget(button);

    // Back and Forward are arrows alone; the other items also say what they do.
    for (auto* action : {covers_.data(), ledger_.data(), addBooks_.data(), inspector_.data()})
        if (auto* button = qobject_cast<QToolButton*>(items_->widgetForAction(action)))
            button->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    sort_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);

    for (auto* action : items_->actions()) action->setShortcutContext(Qt::WindowShortcut);
    // The signals tell only of changes, so new items are filled from the state once here.
    updateHistory();
    updateLayout();
    updateSortMenu();
    updateSearch();
    takeFocusRequest();
}

// Needs an open session; rebuild() calls it just when state_.reader() is set. The search box is
// only hidden, so it keeps its text.
void LibraryToolbar::buildReaderItems() {
    trailing_->hide();
    subtitle_ = nullptr;
    back_ = forward_ = covers_ = ledger_ = addBooks_ = inspector_ = nullptr;
    sort_ = nullptr;
    sortMenu_ = nullptr;
    auto session = state_.reader();

    library_ = items_->addAction(paletteSymbol("chevron.left", items_), "Library");
    items_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    library_->setShortcuts({QKeySequence(Qt::CTRL | Qt::Key_BracketLeft), QKeySequence(Qt::Key_Escape)});
    library_->setShortcutContext(Qt::WindowShortcut);
    library_->setToolTip("Back to the library (Esc)");
    if (auto* button = items_->widgetForAction(library_)) WalkTargets::label(button, "Library");
    connect(library_, &QAction::triggered, this, [this] { actions_.closeReader(); });

    auto* before = new QWidget(items_);
    before->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    items_->addWidget(before);
    items_->addWidget(reader_.makeTitle(session, [this] { actions_.moveReaderToOwnWindow(); }, items_));
    auto* after = new QWidget(items_);
    after->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    items_->addWidget(after);
    items_->addWidget(reader_.makeAppearanceButton(session, items_));

    newWindow_ = items_->addAction(paletteSymbol("macwindow.on.rectangle", items_), "Open in New Window");
    newWindow_->setToolTip("Read this book in its own window");
    if (auto* button = items_->widgetForAction(newWindow_)) {
        WalkTargets::label(button, "Open in New Window");
        if (auto* tool = qobject_cast<QToolButton*>(button)) tool->setToolButtonStyle(Qt::ToolButtonIconOnly);
    }
    connect(newWindow_, &QAction::triggered, this, [this] { actions_.moveReaderToOwnWindow(); });
}

void LibraryToolbar::updateHistory() {
    if (!back_) return;
    back_->setEnabled(!state_.history().back.empty());
    forward_->setEnabled(!state_.history().forward.empty());
    for (auto* action : {back_.data(), forward_.data()})
        if (auto* button = items_->widgetForAction(action)) WalkTargets::label(button, action->text());
}

// A scope that always shows covers overrides the display, not the state. With the ledger chosen,
// going to such a scope checks Covers and disables both items; going on to an ordinary scope
// checks Ledger again, because state_.layout() was left alone.
void LibraryToolbar::updateLayout() {
    if (!covers_) return;
    const bool forced = ScopePolicy(state_.scope()).alwaysShowsCovers;
    const auto shown = forced ? LibraryLayout::grid : state_.layout();
    covers_->setChecked(shown == LibraryLayout::grid);
    ledger_->setChecked(shown == LibraryLayout::list);
    const QString help = forced ? QString("Authors and series always show covers")
                                : platformText("Switch between covers and the ledger (⌘1, ⌘2)");
    for (auto* action : {covers_.data(), ledger_.data()}) {
        action->setEnabled(!forced);
        action->setToolTip(help);
    }
}

// Builds the entries anew, as the scope's policy sets the lists of sorts and groupings. Choosing
// an entry changes the state, whose signal leads back here.
void LibraryToolbar::updateSortMenu() {
    if (!sortMenu_) return;
    const ScopePolicy policy(state_.scope());
    // The old entries go later: the one being chosen may be what asked for this.
    for (auto* action : sortMenu_->actions()) {
        // Taken out at once, though deleted later, so that the new entries don't line up behind
        // the old ones.
        sortMenu_->removeAction(action);
        action->deleteLater();
    }
    // Each rebuild makes new action groups as children of the menu; without this they would pile
    // up for as long as the menu lives.
    for (auto* group : sortMenu_->findChildren<QActionGroup*>()) group->deleteLater();
    // Either choice is enough to enable the button. With grouping alone on offer, the sort entries
    // are still listed but disabled.
    sort_->setEnabled(policy.offersSortChoice() || policy.offersGroupingChoice());

    sortMenu_->addSection("Sort By");
    auto* sorts = new QActionGroup(sortMenu_);
    sorts->setExclusive(true);
    // The check mark goes to what the policy makes of the state's sort. The state isn't written,
    // so its own sort is still there for the next scope.
    const auto shownSort = policy.allowedSort(state_.sort());
    for (const auto sort : policy.sorts) {
        auto* action = sortMenu_->addAction(sortTitle(sort));
        action->setCheckable(true);
        action->setChecked(sort == shownSort);
        action->setEnabled(policy.offersSortChoice());
        sorts->addAction(action);
        connect(action, &QAction::triggered, this, [this, sort] { state_.setSort(sort); });
    }
    if (!policy.offersGroupingChoice()) return;
    sortMenu_->addSection("Group By");
    auto* groupings = new QActionGroup(sortMenu_);
    groupings->setExclusive(true);
    const auto shownGrouping = policy.allowedGrouping(state_.group());
    for (const auto grouping : policy.groupings) {
        auto* action = sortMenu_->addAction(groupingTitle(grouping));
        action->setCheckable(true);
        action->setChecked(grouping == shownGrouping);
        groupings->addAction(action);
        connect(action, &QAction::triggered, this, [this, grouping] { state_.setGrouping(grouping); });
    }
}

void LibraryToolbar::updateSearch() {
    const auto text = QString::fromStdString(state_.search());
    if (search_->text() != text) search_->setText(text);
}

// The state holds a counter, so a new request is known by its number: with 3 handled, 4 moves the
// focus, and a second call with 4 does nothing.
void LibraryToolbar::takeFocusRequest() {
    // Each request acts once, when it is made: one made while the reader shows is spent without effect.
    if (state_.searchFocusRequests() == handledFocusRequests_) return;
    handledFocusRequests_ = state_.searchFocusRequests();
    if (readerMode_) return;
    // The shortcut reason makes a line edit select its text, so typing replaces the previous
    // search.
    search_->setFocus(Qt::ShortcutFocusReason);
    if (auto* w = window()) w->activateWindow();
}

}  // namespace tomery::app
