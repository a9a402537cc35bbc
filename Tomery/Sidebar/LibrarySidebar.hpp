#pragma once
// The source list on the left of a library window: the library's places, smart collections, people, remembered
// e-readers, series and tags, each with its count where one is shown, read from observed queries (SidebarQueries)
// and never written. Selecting a row tells `onSelect` its scope (clearing the selection tells All Books); the row
// of the window's scope stays selected, every Following scope on the Following row. Collection rows offer "Edit
// Collection…", "Rename…" and "Delete Collection" and show their saved search as tooltip. Long series and tag lists
// show their first 15 (and the selected one) with a Show All / Show Less button; the flags start off with each
// sidebar and are not saved. Each row's accessible name is its walk label ("sidebar:All Books"). GUI thread only.
#include "SidebarDelegate.hpp"
#include "SidebarModel.hpp"
#include "SidebarQueries.hpp"

#include <QTreeView>
#include <QWidget>

#include <functional>
#include <memory>

class QMenu;

namespace tomery::app {

class LibrarySidebar : public QWidget {
    Q_OBJECT
public:
    using Scope = catalog::BookFilter::Scope;

    // `queries` none: the catalog failed to open; the sidebar stays at its first state.
    explicit LibrarySidebar(std::shared_ptr<ViewQueries> queries, QWidget* parent = nullptr);

    std::function<void(const Scope&)> onSelect = [](const Scope&) {};
    std::function<void(const catalog::SmartCollection&)> onEditCollection = [](const catalog::SmartCollection&) {};
    std::function<void(const catalog::SmartCollection&)> onRenameCollection = [](const catalog::SmartCollection&) {};
    std::function<void(const catalog::SmartCollection&)> onDeleteCollection = [](const catalog::SmartCollection&) {};

    // The window's scope.
    void setScope(Scope scope);
    const Scope& scope() const { return scope_; }
    // True once the window's book list has shown its first rows.
    void setLoadsCounts(bool loadsCounts);

    bool showsAllSeries() const { return flags_.showsAllSeries; }
    bool showsAllTags() const { return flags_.showsAllTags; }
    // What the Show All / Show Less button of the list named "series" or "tags" does.
    void toggleShowAll(const std::string& name);

    // The context menu of a row; none for rows other than collections.
    std::unique_ptr<QMenu> contextMenu(const QModelIndex& index);

    SidebarQueries& queries() { return *queries_; }
    SidebarModel& model() { return *model_; }
    QTreeView* view() const { return view_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();
    void selectScope();
    void selectionChanged();

    SidebarQueries* queries_ = nullptr;
    SidebarModel* model_ = nullptr;
    QTreeView* view_ = nullptr;
    Scope scope_ = Scope::all();
    SidebarModel::Flags flags_;
    bool applying_ = false;
};

}  // namespace tomery::app
