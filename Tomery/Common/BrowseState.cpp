/*
 * Holds one window's browsing state behind setters that store a value and then emit its signal;
 * the navigation operations are built on those setters. Following a link or the sidebar first
 * records the place being left, then sets the scope, then the search. Each change is announced on
 * its own, so a slot of scopeChanged can still read the old search. Back and Forward step through
 * a copy of the history and note the place reached before moving there. User choices of sort and
 * grouping are checked against the current scope, while applying a whole filter skips that check.
 */
#include "Tomery/Common/BrowseState.hpp"

#include "Tomery/Common/Beeper.hpp"

#include "Catalog/Queries/ScopePolicy.hpp"
#include "Metadata/TextTools.hpp"

#include <algorithm>

namespace tomery::app {

namespace {

// Stores the value and announces it when it differs; answers whether it did.
template <class T, class Signal>
bool assign(BrowseState* state, T& field, T value, Signal signal) {
    // The field is written before the signal goes out, so a directly connected slot already reads
    // the new value.
    if (field == value) return false;
    field = std::move(value);
    emit(state->*signal)();
    return true;
}

// A missing or unknown choice counts as lastUsed, which reads the last layout written; there only
// the exact text "list" gives the list, and an absent value gives the grid.
LibraryLayout newWindowLayout(const platform::PreferenceStore& preferences) {
    const auto text = preferences.text(BrowseState::newWindowLayoutKey);
    const auto choice = text ? newWindowLayoutFromRawValue(*text) : std::nullopt;
    switch (choice.value_or(NewWindowLayout::lastUsed)) {
    case NewWindowLayout::grid: return LibraryLayout::grid;
    case NewWindowLayout::list: return LibraryLayout::list;
    case NewWindowLayout::lastUsed: break;
    }
    return preferences.text(BrowseState::libraryLayoutKey) == "list" ? LibraryLayout::list : LibraryLayout::grid;
}

}  // namespace

BrowseState::BrowseState(platform::PreferenceStore& preferences, QObject* parent)
    : QObject(parent), preferences_(preferences) {
    if (const auto text = preferences_.text(newWindowSortKey))
        sort_ = BookFilter::sortFromRawValue(*text).value_or(Sort::title);
    layout_ = newWindowLayout(preferences_);
}

void BrowseState::setSearch(std::string search) {
    assign(this, search_, std::move(search), &BrowseState::searchChanged);
    // Comes after searchChanged, so a slot of that signal still sees the old flag. Going from "a"
    // to "ab" announces the text but not the flag.
    setSearching(!search_.empty());
}

void BrowseState::setSearching(bool searching) {
    assign(this, isSearching_, searching, &BrowseState::isSearchingChanged);
}

void BrowseState::setScope(Scope scope) { assign(this, scope_, std::move(scope), &BrowseState::scopeChanged); }

void BrowseState::assignSort(Sort sort) { assign(this, sort_, sort, &BrowseState::sortChanged); }

void BrowseState::assignGroup(Grouping group) { assign(this, group_, group, &BrowseState::groupChanged); }

void BrowseState::setCollectionSheet(std::optional<CollectionSheet> sheet) {
    assign(this, collectionSheet_, std::move(sheet), &BrowseState::collectionSheetChanged);
}

void BrowseState::setLayout(LibraryLayout layout) {
    // Compared before the overwrite. An equal layout still has to be written: a window that opened
    // as grid by choice may find "list" under the key.
    const bool changed = layout_ != layout;
    layout_ = layout;
    preferences_.set(libraryLayoutKey, std::string(rawValue(layout)));
    if (changed) emit layoutChanged();
}

void BrowseState::setSelection(std::set<std::int64_t> selection) {
    assign(this, selection_, std::move(selection), &BrowseState::selectionChanged);
}

void BrowseState::setShowsInspector(bool shows) {
    assign(this, showsInspector_, shows, &BrowseState::showsInspectorChanged);
}

void BrowseState::setPendingEdit(bool pending) { assign(this, pendingEdit_, pending, &BrowseState::pendingEditChanged); }

void BrowseState::setReader(std::shared_ptr<ReaderSession> reader) {
    assign(this, reader_, std::move(reader), &BrowseState::readerChanged);
}

void BrowseState::setSearchFocusRequests(int requests) {
    assign(this, searchFocusRequests_, requests, &BrowseState::searchFocusRequestsChanged);
}

void BrowseState::setRevealRequests(int requests) {
    assign(this, revealRequests_, requests, &BrowseState::revealRequestsChanged);
}

void BrowseState::markListHasLoaded() { assign(this, listHasLoaded_, true, &BrowseState::listHasLoadedChanged); }

void BrowseState::setHistory(catalog::BrowseHistory history) {
    assign(this, history_, std::move(history), &BrowseState::historyChanged);
}

void BrowseState::setReturnedTo(std::optional<BookFilter> place) {
    assign(this, returnedTo_, std::move(place), &BrowseState::returnedToChanged);
}

BrowseState::BookFilter BrowseState::currentFilter() const { return BookFilter{scope_, search_, sort_, group_, {}}; }

// Has to run before scope or search changes, because it takes the place being left from the
// current fields.
void BrowseState::recordVisit() {
    auto history = history_;
    history.visit(currentFilter().place());
    setHistory(std::move(history));
}

void BrowseState::goToScope(const Scope& scope) {
    if (scope == scope_) return;
    recordVisit();
    setScope(scope);
}

void BrowseState::goTo(const Scope& scope) {
    // From All Books with the search "dune", an author link records that place and empties the
    // search, while a tag link keeps "dune".
    const bool clears = !scope.is<Scope::Tag>() && !search_.empty();
    if (scope == scope_ && !clears) return;
    recordVisit();
    setScope(scope);
    if (clears) setSearch("");
}

void BrowseState::show(const BookFilter& filter) {
    if (filter.scope == scope_ && filter.search == search_) return;
    recordVisit();
    setScope(filter.scope);
    if (filter.search != search_) setSearch(filter.search);
}

// Uses assignSort and assignGroup because setSort and setGrouping would drop values the new scope
// does not offer.
void BrowseState::apply(const BookFilter& filter) {
    setScope(filter.scope);
    if (filter.search != search_) setSearch(filter.search);
    assignSort(filter.sort);
    assignGroup(filter.group);
}

void BrowseState::setSort(Sort sort) {
    const auto allowed = catalog::ScopePolicy(scope_).sorts;
    if (std::ranges::find(allowed, sort) == allowed.end()) return;
    assignSort(sort);
}

void BrowseState::setGrouping(Grouping grouping) {
    const auto allowed = catalog::ScopePolicy(scope_).groupings;
    if (std::ranges::find(allowed, grouping) == allowed.end()) return;
    assignGroup(grouping);
}

void BrowseState::step(bool back) {
    // The step is taken on a copy, so the window's history stays as it was when there is nowhere
    // to go.
    auto history = history_;
    const auto shown = currentFilter().place();
    auto reached = back ? history.stepBack(shown) : history.stepForward(shown);
    if (!reached) return;
    setHistory(std::move(history));
    // Set before the move so that isReturning() is already true in the last signal the move emits.
    // If scope and search both change, it is still false during scopeChanged.
    setReturnedTo(reached);
    setScope(reached->scope);
    if (reached->search != search_) setSearch(reached->search);
}

void BrowseState::goBack() { step(true); }

void BrowseState::goForward() { step(false); }

void BrowseState::editBooks(const std::vector<std::int64_t>& ids) {
    if (ids.empty() || reader_ || scope_.is<Scope::RecentlyDeleted>()) {
        Beeper::beep();
        return;
    }
    // The edit request comes last, so its slots find the selection and the open inspector in
    // place. Duplicate ids collapse in the set.
    setSelection({ids.begin(), ids.end()});
    setShowsInspector(true);
    setPendingEdit(true);
}

void BrowseState::leaveCollection(std::int64_t collectionID) {
    // This points into scope_, so it must not be used once setScope has replaced the value.
    const auto* shown = scope_.as<Scope::Collection>();
    if (!shown || shown->id != collectionID) return;
    setScope(Scope::all());
    if (!search_.empty()) setSearch("");
}

std::string BrowseState::searchAsQuery() const {
    std::string query;
    const auto scopePart = [&](std::string_view word, std::string name) {
        // A quote inside the name would end the quoted part early. With the tag Sci"Fi and the
        // search "dune" the result is tag:"SciFi" dune; the name is a copy, so the scope keeps its
        // quote.
        std::erase(name, '"');
        query = std::string(word) + ":\"" + name + "\"";
    };
    if (const auto* series = scope_.as<Scope::Series>()) scopePart("series", series->name);
    else if (const auto* tag = scope_.as<Scope::Tag>()) scopePart("tag", tag->name);
    else if (const auto* author = scope_.as<Scope::Author>()) scopePart("author", author->name);

    const auto searched = metadata::text::trim(search_, false);
    if (!searched.empty()) {
        if (!query.empty()) query += ' ';
        query += searched;
    }
    return query;
}

// Compares the whole place, so it turns false as soon as the user moves on or changes the search,
// although returnedTo_ stays set.
bool BrowseState::isReturning() const { return returnedTo_ && *returnedTo_ == currentFilter().place(); }

}  // namespace tomery::app
