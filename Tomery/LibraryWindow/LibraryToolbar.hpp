#pragma once
// The library window's toolbar. With no book open in the window's reader: the window's subtitle at the leading
// edge, Back, Forward, the covers/ledger picker, the sort menu, "Add Books…", "Show Inspector", the save-search
// button and the search box; with a book open: "Library" (back to the library), the reader's title, its
// appearance button and "Open in New Window". The items sit in an inner toolbar that moves what doesn't fit into
// its overflow menu; the search box sits after it in a container of its own, so a narrow window never hides it.
// Every item acts on the window's BrowseState; enabling, checked entries and help texts follow it and the scope's
// policy. Each control's accessible name is its walk label. GUI thread only.
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Reader/ReaderViews.hpp"

#include <QAction>
#include <QActionGroup>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QToolBar>
#include <QToolButton>

#include <functional>

class QHBoxLayout;

namespace tomery::app {

class LibraryToolbar : public QToolBar {
    Q_OBJECT
public:
    struct Actions {
        std::function<void()> addBooks = [] {};
        std::function<void()> closeReader = [] {};
        std::function<void()> moveReaderToOwnWindow = [] {};
        // The save-search button; none: no button.
        std::function<QWidget*(QWidget* parent)> makeSaveSearch;
    };

    static constexpr const char* searchPlaceholder = "Search, or author: series: tag: format:";

    LibraryToolbar(BrowseState& state, ReaderViews& reader, Actions actions, QWidget* parent = nullptr);

    // The window's subtitle, shown at the toolbar's leading edge.
    void setSubtitle(const QString& subtitle);

    // The library items (none while the reader items show).
    QAction* backAction() const { return back_; }
    QAction* forwardAction() const { return forward_; }
    QAction* coversAction() const { return covers_; }
    QAction* ledgerAction() const { return ledger_; }
    QToolButton* sortButton() const { return sort_; }
    QMenu* sortMenu() const { return sortMenu_; }
    QAction* addBooksAction() const { return addBooks_; }
    QAction* inspectorAction() const { return inspector_; }
    QLineEdit* searchBox() const { return search_; }
    QLabel* subtitleLabel() const { return subtitle_; }
    // The reader items (none while the library items show).
    QAction* libraryAction() const { return library_; }
    QAction* openInNewWindowAction() const { return newWindow_; }
    QToolBar* items() const { return items_; }

    // Rebuilds the sort menu's entries for the scope and the chosen sort and grouping.
    void updateSortMenu();

private:
    void rebuild();
    void buildLibraryItems();
    void buildReaderItems();
    void updateHistory();
    void updateLayout();
    void updateSearch();
    void takeFocusRequest();
    QAction* addItem(const QString& title, const char* symbol, const QString& walkLabel);

    BrowseState& state_;
    ReaderViews& reader_;
    Actions actions_;
    QString subtitleText_;
    bool readerMode_ = false;
    int handledFocusRequests_ = 0;

    QHBoxLayout* row_ = nullptr;
    QToolBar* items_ = nullptr;
    QWidget* trailing_ = nullptr;
    QPointer<QLabel> subtitle_;
    QPointer<QAction> back_;
    QPointer<QAction> forward_;
    QPointer<QAction> covers_;
    QPointer<QAction> ledger_;
    QPointer<QActionGroup> layoutGroup_;
    QPointer<QToolButton> sort_;
    QPointer<QMenu> sortMenu_;
    QPointer<QAction> addBooks_;
    QPointer<QAction> inspector_;
    QPointer<QLineEdit> search_;
    QPointer<QAction> library_;
    QPointer<QAction> newWindow_;
};

// The titles of the sort menu's entries: "Title", "Author", "Series", "Recently Added", "Date Deleted", "Reading
// First"; "None", "Author", "Series".
QString sortTitle(catalog::BookFilter::Sort sort);
QString groupingTitle(catalog::BookFilter::Grouping grouping);

}  // namespace tomery::app
