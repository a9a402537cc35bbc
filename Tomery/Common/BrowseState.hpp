#pragma once
// What one library window shows and how: the place (scope and search text), the sort and grouping the user chose,
// covers or ledger, the selection, the inspector, the window's reader, the Back/Forward history and a few one-shot
// requests to the views (counters that ask for focus or scrolling, a flag that asks for editing). Every window
// makes its own when it is made and keeps it for its life; its views read and change it through the operations
// below. Every field but `opener` announces a change with its own signal; assigning an equal value stores it
// silently. Nothing here is kept in the catalog: "newWindowSort", "newWindowLayout" and "libraryLayout" are read
// when it is made, and "libraryLayout" is written whenever the layout is assigned. GUI thread only.
#include "Tomery/Common/CollectionSheet.hpp"
#include "Tomery/Common/LibraryLayout.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/BrowseHistory.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QObject>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tomery::app {

class BookOpener;
class ReaderSession;

class BrowseState : public QObject {
    Q_OBJECT
public:
    using BookFilter = catalog::BookFilter;
    using Scope = BookFilter::Scope;
    using Sort = BookFilter::Sort;
    using Grouping = BookFilter::Grouping;

    static constexpr const char* newWindowSortKey = "newWindowSort";
    static constexpr const char* newWindowLayoutKey = "newWindowLayout";
    static constexpr const char* libraryLayoutKey = "libraryLayout";

    // A new window's state: All Books, no search, the sort of "newWindowSort" (else title), ungrouped, the layout
    // "newWindowLayout" asks for, the inspector open. The store must outlive the state.
    explicit BrowseState(platform::PreferenceStore& preferences, QObject* parent = nullptr);

    // --- Fields

    const std::string& search() const { return search_; }
    // Also sets isSearching: true for a non-empty text.
    void setSearch(std::string search);
    bool isSearching() const { return isSearching_; }
    void setSearching(bool searching);

    const Scope& scope() const { return scope_; }
    void setScope(Scope scope);
    // The chosen sort and grouping; the scope may not allow them, and the list then uses the scope's default.
    Sort sort() const { return sort_; }
    Grouping group() const { return group_; }

    const std::optional<CollectionSheet>& collectionSheet() const { return collectionSheet_; }
    void setCollectionSheet(std::optional<CollectionSheet> sheet);

    LibraryLayout layout() const { return layout_; }
    // Writes "libraryLayout" on every assignment, also of the same layout.
    void setLayout(LibraryLayout layout);

    const std::set<std::int64_t>& selection() const { return selection_; }
    void setSelection(std::set<std::int64_t> selection);

    bool showsInspector() const { return showsInspector_; }
    void setShowsInspector(bool shows);

    // Asks the single-book inspector to start editing; it sets this back once it does.
    bool pendingEdit() const { return pendingEdit_; }
    void setPendingEdit(bool pending);

    // The book open in this window's reader; sessions are compared by identity.
    const std::shared_ptr<ReaderSession>& reader() const { return reader_; }
    void setReader(std::shared_ptr<ReaderSession> reader);

    // The window's book opener, not owned and not announced.
    const std::weak_ptr<BookOpener>& opener() const { return opener_; }
    void setOpener(std::weak_ptr<BookOpener> opener) { opener_ = std::move(opener); }

    // Counters: every change asks the search box for focus, or the list to scroll the selection into view.
    int searchFocusRequests() const { return searchFocusRequests_; }
    void setSearchFocusRequests(int requests);
    int revealRequests() const { return revealRequests_; }
    void setRevealRequests(int requests);

    // True once the book list (or the Following view) has shown its first rows; never false again.
    bool listHasLoaded() const { return listHasLoaded_; }
    void markListHasLoaded();

    const catalog::BrowseHistory& history() const { return history_; }
    void setHistory(catalog::BrowseHistory history);

    // The place most recently reached by Back or Forward; never cleared.
    const std::optional<BookFilter>& returnedTo() const { return returnedTo_; }
    void setReturnedTo(std::optional<BookFilter> place);

    // --- Operations

    // The window's scope, search, sort and grouping, with no collection query.
    BookFilter currentFilter() const;

    // Moving by the sidebar: another scope records the place left; search, sort and grouping stay.
    void goToScope(const Scope& scope);
    // Following a link: as goToScope, but a link anywhere but a tag also empties the search (a link to the place
    // shown then only empties the search).
    void goTo(const Scope& scope);
    // Showing a requested place: its scope and search, recorded as a visit unless it is the place shown. Its sort
    // and grouping are not applied.
    void show(const BookFilter& filter);
    // Sets scope, search, sort and grouping as given: no visit, no check against the scope.
    void apply(const BookFilter& filter);
    // A sort or grouping the scope does not offer is ignored.
    void setSort(Sort sort);
    void setGrouping(Grouping grouping);
    // One step through the history, keeping sort and grouping; nothing when there is no step.
    void goBack();
    void goForward();
    // Selects the books, opens the inspector and asks it to edit. With no books, a reader open or in Recently
    // Deleted it only beeps.
    void editBooks(const std::vector<std::int64_t>& ids);
    // After the collection was deleted: a window showing it goes to All Books (no visit) and empties its search.
    void leaveCollection(std::int64_t collectionID);
    // The place as the text of a smart collection: `series:"Name"` (also tag, author; quotes dropped from the
    // name), then the trimmed search, joined by a space.
    std::string searchAsQuery() const;
    // Back or Forward has just brought the window to the place it shows.
    bool isReturning() const;

signals:
    void searchChanged();
    void isSearchingChanged();
    void scopeChanged();
    void sortChanged();
    void groupChanged();
    void collectionSheetChanged();
    void layoutChanged();
    void selectionChanged();
    void showsInspectorChanged();
    void pendingEditChanged();
    void readerChanged();
    void searchFocusRequestsChanged();
    void revealRequestsChanged();
    void listHasLoadedChanged();
    void historyChanged();
    void returnedToChanged();

private:
    void assignSort(Sort sort);
    void assignGroup(Grouping group);
    void recordVisit();
    void step(bool back);

    platform::PreferenceStore& preferences_;

    std::string search_;
    bool isSearching_ = false;
    Scope scope_ = Scope::all();
    Sort sort_ = Sort::title;
    Grouping group_ = Grouping::none;
    std::optional<CollectionSheet> collectionSheet_;
    LibraryLayout layout_ = LibraryLayout::grid;
    std::set<std::int64_t> selection_;
    bool showsInspector_ = true;
    bool pendingEdit_ = false;
    std::shared_ptr<ReaderSession> reader_;
    std::weak_ptr<BookOpener> opener_;
    int searchFocusRequests_ = 0;
    int revealRequests_ = 0;
    bool listHasLoaded_ = false;
    catalog::BrowseHistory history_;
    std::optional<BookFilter> returnedTo_;
};

}  // namespace tomery::app
