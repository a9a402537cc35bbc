/*
 * Keeps a book list and a window's browse state in step. State changes run updateInputs, which
 * gathers the filter, layout, selection and the rest and hands them to the list only when
 * something differs; the list's own signals write back to the state, and that comparison stops the
 * echo. A scope change first runs loadCollection, which follows the collection's row;
 * collectionArrived stores the row and pushes it through updateInputs, or leaves a collection
 * whose row is missing.
 */
#include "BrowserHost.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/ScopePolicy.hpp"
#include "Catalog/Queries/WindowQueries.hpp"

#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookFilter;
using catalog::SmartCollection;

// queries_ takes its copy from the environment here, before the body moves the environment into
// the browser.
BrowserHost::BrowserHost(BrowseState& state, platform::PreferenceStore& preferences,
                         BookBrowser::Environment environment, QWidget* parent)
    : QWidget(parent), state_(state), queries_(environment.queries) {
    setObjectName("browserHost");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    browser_ = new BookBrowser(preferences, this);
    layout->addWidget(browser_);
    browser_->setEnvironment(std::move(environment));

    connect(browser_, &BookBrowser::titleChanged, this, &BrowserHost::titleChanged);
    connect(browser_, &BookBrowser::selectionChanged, this,
            [this](const std::set<std::int64_t>& selection) { state_.setSelection(selection); });
    connect(browser_, &BookBrowser::sortRequested, this, [this](BookFilter::Sort sort) { state_.setSort(sort); });
    connect(browser_, &BookBrowser::loaded, this, [this] {
        if (!state_.listHasLoaded()) state_.markListHasLoaded();
    });
    for (auto signal : {&BrowseState::searchChanged, &BrowseState::sortChanged, &BrowseState::groupChanged,
                        &BrowseState::layoutChanged, &BrowseState::selectionChanged, &BrowseState::returnedToChanged,
                        &BrowseState::revealRequestsChanged})
        connect(&state_, signal, this, &BrowserHost::updateInputs);
    // Loading comes first: it clears loadedCollection_, so a return to a collection seen earlier
    // can't show its stale row before the fresh one arrives.
    connect(&state_, &BrowseState::scopeChanged, this, [this] {
        loadCollection();
        updateInputs();
    });
    loadCollection();
    updateInputs();
}

std::optional<SmartCollection> BrowserHost::effectiveCollection() const {
    const auto* scope = state_.scope().as<BookFilter::Scope::Collection>();
    // The last check matters after a failed read: going from collection 4 to 7, a failure sets
    // loadedCollection_ to 7 while collection_ still holds row 4, which must not filter the list.
    if (!scope || loadedCollection_ != scope->id || !collection_ || collection_->id != scope->id) return std::nullopt;
    return collection_;
}

void BrowserHost::updateInputs() {
    // Starts from the browser's current inputs, so fields not set below keep their values. A field
    // added here belongs in the comparison below too, or a change to it alone is dropped.
    BookBrowser::Inputs inputs = browser_->inputs();
    inputs.filter = state_.currentFilter();
    const auto collection = effectiveCollection();
    inputs.filter.collectionQuery = collection ? std::optional(collection->query) : std::nullopt;
    inputs.layout = catalog::ScopePolicy(state_.scope()).alwaysShowsCovers ? LibraryLayout::grid : state_.layout();
    inputs.selection = state_.selection();
    inputs.returning = state_.isReturning();
    inputs.reveal = state_.revealRequests();
    inputs.title = collection ? std::optional(collection->name) : std::nullopt;
    const auto& shown = browser_->inputs();
    if (inputs.filter == shown.filter && inputs.layout == shown.layout && inputs.selection == shown.selection &&
        inputs.returning == shown.returning && inputs.reveal == shown.reveal && inputs.title == shown.title)
        return;
    browser_->setInputs(std::move(inputs));
}

void BrowserHost::loadCollection() {
    const auto* scope = state_.scope().as<BookFilter::Scope::Collection>();
    const std::optional<std::int64_t> id = scope ? std::optional(scope->id) : std::nullopt;
    if (id == loadingCollection_) return;
    loadingCollection_ = id;
    collectionHandle_ = {};
    if (!id || !queries_) return;
    // The old collection stops counting while the new one loads.
    loadedCollection_.reset();
    using Request = catalog::FixedSQLRequest<SmartCollection>;
    Request request(catalog::WindowQueries::collection(*id));
    // An empty result and a failed one both give no row, so the callers check the result first; no
    // row then means the collection is missing.
    auto row = [](const ViewQueries::Result<Request>& result) -> std::optional<SmartCollection> {
        if (!result || (*result)->empty()) return std::nullopt;
        return (*result)->front();
    };
    collectionHandle_ = queries_->follow(
        queries_->key(std::move(request), queries_->scheduler()),
        std::function<void(const ViewQueries::Result<Request>&)>(
            [this, id, row](const ViewQueries::Result<Request>& result) {
                if (result) collectionArrived(*id, row(result), false);
            }),
        std::function<void(const ViewQueries::Result<Request>&)>(
            [this, id, row](const ViewQueries::Result<Request>& result) {
                // A failed read leaves the window where it is.
                if (result) collectionArrived(*id, row(result), true);
                else if (loadingCollection_ == id) loadedCollection_ = id;
            }));
}

void BrowserHost::collectionArrived(std::int64_t id, std::optional<SmartCollection> row, bool first) {
    // Drops a row for a collection the window has since left.
    if (loadingCollection_ != id) return;
    collection_ = std::move(row);
    if (first) loadedCollection_ = id;
    const auto* scope = state_.scope().as<BookFilter::Scope::Collection>();
    // An absent row counts only once the first load for this id has ended, whether it succeeded or
    // failed.
    if (!collection_ && scope && scope->id == id && loadedCollection_ == id) {
        state_.leaveCollection(id);
        return;
    }
    updateInputs();
}

}  // namespace tomery::app
