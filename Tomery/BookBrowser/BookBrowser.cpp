/*
 * Loads the book rows for a filter and passes them, with the selection and place, to a table or
 * grid, with an empty state laid over it. setInputs() and setEnvironment() start a load when the
 * filter or the queries change, and its callbacks fill rows_, rowsGroup_ and phase_. updatePass()
 * then pushes that state to the list, the empty state and the title. task_ numbers the loads, so
 * callbacks of a replaced one are ignored. phase_.place can lag behind inputs_.filter while a new
 * place loads.
 */
#include "BookBrowser.hpp"

#include "Tomery/BookGrid/GridGroupHeader.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"
#include "Metadata/TextTools.hpp"

#include <QGridLayout>

namespace tomery::app {

using catalog::BookFilter;
using catalog::BookRowsRequest;

BookBrowser::BookBrowser(platform::PreferenceStore& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    empty_ = new EmptyStateView(this);
    empty_->hide();
    showPresentation();
    layout->addWidget(empty_, 0, 0);
    updatePass();
}

void BookBrowser::setEnvironment(Environment environment) {
    const bool queriesChanged = environment.queries != environment_.queries;
    environment_ = std::move(environment);
    if (table_) table_->setEnvironment(environment_.table);
    if (grid_) grid_->setEnvironment(environment_.grid);
    if (queriesChanged) {
        // The key held ahead came from the previous queries. It has to go first, or loadComplete()
        // could find its request equal and follow it instead of asking the new queries.
        dropCompleteAhead();
        startLoading();
    }
    updatePass();
}

// Compares with the old inputs before they are overwritten. updatePass() runs even when neither
// filter nor layout changed, since the selection, title or reveal may have.
void BookBrowser::setInputs(Inputs inputs) {
    const bool filterChanged = !(inputs.filter == inputs_.filter);
    const bool layoutChanged = inputs.layout != inputs_.layout;
    inputs_ = std::move(inputs);
    if (layoutChanged) showPresentation();
    if (filterChanged) startLoading();
    updatePass();
}

// Makes the list widget the layout asks for and deletes the other, or returns if the right one is
// there. table_ and grid_ are QPointers, so deleting a widget also nulls its pointer. The new list
// gets its rows from the next updatePass().
void BookBrowser::showPresentation() {
    auto* layout = static_cast<QGridLayout*>(this->layout());
    const bool list = inputs_.layout == LibraryLayout::list;
    if (list && table_) return;
    if (!list && grid_) return;
    delete table_;
    delete grid_;
    QWidget* shown = nullptr;
    if (list) {
        table_ = new BookTable(preferences_, this);
        table_->setEnvironment(environment_.table);
        connect(table_, &BookTable::selectionChanged, this, [this](const std::set<std::int64_t>& selection) {
            // Stored before the signal goes out, so a later updatePass() hands back this selection
            // and not the one from the last setInputs().
            inputs_.selection = selection;
            emit selectionChanged(selection);
        });
        connect(table_, &BookTable::sortRequested, this, &BookBrowser::sortRequested);
        shown = table_;
    } else {
        grid_ = new BookGrid(preferences_, this);
        grid_->setEnvironment(environment_.grid);
        connect(grid_, &BookGrid::selectionChanged, this, [this](const std::set<std::int64_t>& selection) {
            inputs_.selection = selection;
            emit selectionChanged(selection);
        });
        shown = grid_;
    }
    layout->addWidget(shown, 0, 0);
    setFocusProxy(shown);
    if (empty_) empty_->raise();
}

// The new task number makes callbacks of earlier loads return at once. If rows of this place are
// already held, as after a change of sort, the complete list is loaded directly; a new search, a
// failed place or the idle state begins with the first screen.
void BookBrowser::startLoading() {
    const std::uint64_t task = ++task_;
    if (!environment_.queries) {
        rowsHandle_.cancel();
        dropCompleteAhead();
        return;
    }
    const auto grouping = inputs_.filter.effectiveGrouping();
    // The rows still held were loaded under another grouping, so they are shown ungrouped until
    // the new ones arrive.
    if (rowsGroup_ != grouping && rowsGroup_ != BookFilter::Grouping::none) rowsGroup_ = BookFilter::Grouping::none;
    const BookFilter place = inputs_.filter.place();
    const bool holdsPlace = (phase_.kind == Phase::Kind::firstScreen || phase_.kind == Phase::Kind::complete) &&
                            phase_.place == place;
    if (holdsPlace)
        loadComplete(task, place);
    else
        loadFirstScreen(task, place);
}

// onFirst takes the first result and onValue the later ones; firstArrived_ keeps onValue quiet
// until then. A good first result shows its rows and moves on to loadComplete(). A failed one
// clears the rows but leaves the request followed, so a later good value can restart the load.
void BookBrowser::loadFirstScreen(std::uint64_t task, const BookFilter& place) {
    auto& queries = *environment_.queries;
    QPointer<BookBrowser> self(this);
    firstArrived_ = false;
    auto onValue = [self, task](const Result& result) {
        if (!self || self->task_ != task || !self->firstArrived_) return;
        if (self->phase_.kind == Phase::Kind::failed) {
            // The place that failed reads again: load it from the start.
            if (result) self->startLoading();
            return;
        }
        if (!result) return;
        self->rows_ = BookRows(*result);
        self->updatePass();
    };
    auto onFirst = [self, task, place](const Result& result) {
        if (!self || self->task_ != task) return;
        self->firstArrived_ = true;
        if (!result) {
            self->dropCompleteAhead();
            self->rows_ = BookRows();
            self->rowsGroup_ = BookFilter::Grouping::none;
            self->phase_ = {Phase::Kind::failed, place, result.error().description()};
            self->updatePass();
            return;
        }
        self->rows_ = BookRows(*result);
        self->rowsGroup_ = self->inputs_.filter.effectiveGrouping();
        self->phase_ = {Phase::Kind::firstScreen, place, {}};
        self->updatePass();
        self->report(false);
        // report() runs the probe's code, which could have deleted the browser or started another
        // load.
        if (self && self->task_ == task) self->loadComplete(task, place);
    };
    rowsHandle_ = queries.follow<BookRowsRequest>(
        queries.key(BookRowsRequest{inputs_.filter, firstScreenLimit}, queries.scheduler()), onValue, onFirst);
    startCompleteAhead();
}

void BookBrowser::startCompleteAhead() {
    dropCompleteAhead();
    auto& queries = *environment_.queries;
    aheadKey_.emplace(queries.key(BookRowsRequest{inputs_.filter, std::nullopt}, queries.scheduler()));
    aheadHandle_ = queries.registry().subscribe(*aheadKey_, [](const Result&, catalog::ObservationDelivery) {});
}

void BookBrowser::dropCompleteAhead() {
    aheadHandle_.cancel();
    aheadKey_.reset();
}

void BookBrowser::loadComplete(std::uint64_t task, const BookFilter& place) {
    auto& queries = *environment_.queries;
    QPointer<BookBrowser> self(this);
    // The flag is shared with the first screen's load; clearing it makes onValue wait for this
    // request's own first result.
    firstArrived_ = false;
    auto onValue = [self, task](const Result& result) {
        if (!self || self->task_ != task || !self->firstArrived_ || !result) return;
        self->rows_ = BookRows(*result);
        self->updatePass();
    };
    auto onFirst = [self, task, place](const Result& result) {
        if (!self || self->task_ != task) return;
        self->firstArrived_ = true;
        if (result) self->rows_ = BookRows(*result);  // a failed load leaves the rows shown
        self->rowsGroup_ = self->inputs_.filter.effectiveGrouping();
        self->phase_ = {Phase::Kind::complete, place, {}};
        self->updatePass();
        emit self->loaded();
        if (self) self->report(true);
    };
    BookRowsRequest request{inputs_.filter, std::nullopt};
    // The held key may belong to another filter. Going from a loaded place A to B and back before
    // B's rows arrive leads here with B's key still held, so the requests are compared and a new
    // key is made for A.
    const bool ahead = aheadKey_ && aheadKey_->request == request;
    rowsHandle_ = queries.follow<BookRowsRequest>(ahead ? *aheadKey_ : queries.key(std::move(request), queries.scheduler()),
                                                  onValue, onFirst);
    dropCompleteAhead();  // the key's observation stays with the rows' handle
}

void BookBrowser::report(bool complete) {
    if (environment_.probe) environment_.probe->report(inputs_.filter, rows_, complete);
}

QString BookBrowser::title() const {
    if (inputs_.title) return QString::fromStdString(*inputs_.title);
    if (const auto scopeTitle = catalog::ScopePolicy(inputs_.filter.scope).title)
        return QString::fromStdString(*scopeTitle);
    return QStringLiteral("Tomery");
}

// The plus sign shows only while a first screen is full: 200 rows read "200+ books" until the
// complete list arrives, even if that also holds 200, while 150 rows give a plain count at once.
QString BookBrowser::subtitle() const {
    const auto count = static_cast<std::int64_t>(rows_.size());
    const bool partial = phase_.kind == Phase::Kind::firstScreen && count >= firstScreenLimit;
    if (partial) return QString::fromStdString(metadata::text::countText(count)) + QStringLiteral("+ books");
    return GridGroupHeader::countText(count);
}

// Gives no message while the rows say nothing about the current filter: before any load, or while
// phase_.place is still the previous place. The search is tested before the scope, so a search
// without hits in Recently Deleted reads "No Results" and not that the place is empty.
std::optional<EmptyStateView::Content> BookBrowser::emptyState() const {
    if (phase_.kind == Phase::Kind::failed) {
        if (!(phase_.place == inputs_.filter.place())) return std::nullopt;
        return EmptyStateView::Content{QStringLiteral("Can\u2019t Show These Books"),
                                       QStringLiteral("exclamationmark.triangle"),
                                       QString::fromStdString(phase_.error)};
    }
    if (!rows_.empty() || phase_.kind == Phase::Kind::idle) return std::nullopt;
    const BookFilter& place = phase_.place;
    if (!(place == inputs_.filter.place())) return std::nullopt;
    const bool collection = place.scope.is<BookFilter::Scope::Collection>();
    if (collection && !place.collectionQuery) return std::nullopt;
    if (!place.search.empty()) {
        return EmptyStateView::Content{
            QStringLiteral("No Results for \u201C") + QString::fromStdString(place.search) + QStringLiteral("\u201D"),
            QStringLiteral("magnifyingglass"), QStringLiteral("Check the spelling or try a new search.")};
    }
    if (place.scope.is<BookFilter::Scope::RecentlyDeleted>()) {
        return EmptyStateView::Content{QStringLiteral("Recently Deleted Is Empty"), QStringLiteral("trash"),
                                       QStringLiteral("Deleted books wait here for 30 days, with their tags and "
                                                      "reading place.")};
    }
    if (collection) {
        return EmptyStateView::Content{QStringLiteral("Nothing Matches"), QStringLiteral("gearshape"),
                                       QStringLiteral("No book matches this collection\u2019s search right now. It "
                                                      "fills as books are added, edited and read.")};
    }
    return EmptyStateView::Content{QStringLiteral("No Books Yet"), QStringLiteral("books.vertical"),
                                   QStringLiteral("Books appear here as they're read.")};
}

void BookBrowser::updatePass() {
    const bool holdsPlace = phase_.kind != Phase::Kind::idle;
    BookListInputs list;
    list.rows = rows_;
    list.selection = inputs_.selection;
    list.place = holdsPlace ? std::optional<BookFilter>(phase_.place) : std::nullopt;
    list.returning = inputs_.returning;
    list.reveal = inputs_.reveal;
    // This describes the rows being shown; the filter's grouping may already be ahead of them. The
    // table's sort below comes from the filter, so it can change before the rows do.
    list.group = rowsGroup_;
    if (table_) {
        BookTable::Inputs tableInputs;
        static_cast<BookListInputs&>(tableInputs) = std::move(list);
        tableInputs.sort = inputs_.filter.effectiveSort();
        tableInputs.seriesStyle = inputs_.seriesStyle;
        table_->setInputs(std::move(tableInputs));
    } else if (grid_) {
        grid_->setInputs(std::move(list));
    }

    const auto state = emptyState();
    if (state) empty_->setContent(*state);
    empty_->setVisible(state.has_value());
    if (state) empty_->raise();

    const QString newTitle = title();
    const QString newSubtitle = subtitle();
    if (newTitle != shownTitle_ || newSubtitle != shownSubtitle_) {
        shownTitle_ = newTitle;
        shownSubtitle_ = newSubtitle;
        emit titleChanged(shownTitle_, shownSubtitle_);
    }
    keepSelectionToTheListed();
}

// With 3, 7 and 9 selected and 7 gone from the rows, this emits {3, 9}. The listed ids are a
// subset of the selection, so comparing sizes is enough. inputs_.selection isn't changed here; the
// owner is to hand the new set back through setInputs().
void BookBrowser::keepSelectionToTheListed() {
    // Only the whole rows of the place shown now tell which books left it (a search, a filter, a delete).
    if (inputs_.selection.empty() || phase_.kind != Phase::Kind::complete || phase_.place != inputs_.filter.place())
        return;
    std::set<std::int64_t> listed;
    for (const auto& row : rows_)
        if (inputs_.selection.contains(row.id)) listed.insert(row.id);
    if (listed.size() != inputs_.selection.size()) emit selectionChanged(listed);
}

}  // namespace tomery::app
