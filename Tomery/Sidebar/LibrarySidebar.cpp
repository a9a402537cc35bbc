/*
 * Shows the library's sections in a tree and reports the user's choices through callbacks such as
 * onSelect. Counts from the queries, the current scope and the "show all" flags go into
 * SidebarModel::sections(); rebuild() hands the result to the model and then restores what the
 * view loses: expansion, buttons and selection. Selection runs both ways, and applying_ keeps a
 * selection made by the code from being reported as the user's.
 */
#include "LibrarySidebar.hpp"

#include <QHeaderView>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include "Tomery/Common/Fonts.hpp"
#include "Tomery/Common/WalkTargets.hpp"

namespace tomery::app {

LibrarySidebar::LibrarySidebar(std::shared_ptr<ViewQueries> queries, QWidget* parent) : QWidget(parent) {
    queries_ = new SidebarQueries(std::move(queries), this);
    model_ = new SidebarModel(this);
    view_ = new QTreeView(this);
    view_->setModel(model_);
    view_->setItemDelegate(new SidebarDelegate(view_));
    view_->setHeaderHidden(true);
    view_->setRootIsDecorated(false);
    // Users can't fold sections; rebuild() opens them all by code, which this doesn't prevent.
    view_->setItemsExpandable(false);
    view_->setUniformRowHeights(false);
    view_->setSelectionMode(QAbstractItemView::SingleSelection);
    view_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    view_->setFrameShape(QFrame::NoFrame);
    view_->setIndentation(0);
    view_->setContextMenuPolicy(Qt::CustomContextMenu);
    view_->setDragEnabled(false);
    view_->setAcceptDrops(false);
    view_->setAccessibleName(QStringLiteral("sidebar"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);

    // Must follow setModel(), which gives the view a new selection model.
    connect(view_->selectionModel(), &QItemSelectionModel::selectionChanged, this, &LibrarySidebar::selectionChanged);
    connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        auto menu = contextMenu(view_->indexAt(at));
        if (!menu) return;
        // popup() returns at once, so the menu leaves the unique_ptr and deletes itself on
        // closing.
        auto* shown = menu.release();
        shown->setAttribute(Qt::WA_DeleteOnClose);
        shown->popup(view_->viewport()->mapToGlobal(at));
    });
    connect(queries_, &SidebarQueries::changed, this, &LibrarySidebar::rebuild);
    rebuild();
}

// The queries are told when the sidebar appears and disappears, so they can follow its visibility.
void LibrarySidebar::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    queries_->appear();
}

void LibrarySidebar::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    queries_->disappear();
}

void LibrarySidebar::setScope(Scope scope) {
    if (scope == scope_) return;
    scope_ = std::move(scope);
    rebuild();
    // Needed as well, because rebuild() returns before selecting when the sections come out the
    // same.
    selectScope();
}

void LibrarySidebar::setLoadsCounts(bool loadsCounts) { queries_->setLoadsCounts(loadsCounts); }

// Another name flips nothing, and the rebuild then finds no change.
void LibrarySidebar::toggleShowAll(const std::string& name) {
    if (name == "series")
        flags_.showsAllSeries = !flags_.showsAllSeries;
    else if (name == "tags")
        flags_.showsAllTags = !flags_.showsAllTags;
    rebuild();
}

void LibrarySidebar::rebuild() {
    // Stops when the model reports no change, which keeps the existing buttons and scroll
    // position.
    if (!model_->setSections(SidebarModel::sections(queries_->counts(), scope_, flags_))) return;
    view_->expandAll();
    const auto& sections = model_->sections();
    for (std::size_t s = 0; s < sections.size(); ++s) {
        const QModelIndex section = model_->index(static_cast<int>(s), 0);
        view_->setFirstColumnSpanned(static_cast<int>(s), {}, true);
        for (std::size_t r = 0; r < sections[s].rows.size(); ++r) {
            const auto& row = sections[s].rows[r];
            const QModelIndex index = model_->index(static_cast<int>(r), 0, section);
            // Only "show all" rows get a real button; the others are drawn by the delegate and
            // just marked with their label.
            if (row.kind != SidebarRow::Kind::button) {
                WalkTargets::markCell(view_, index, QString::fromStdString(row.walkLabel));
                continue;
            }
            auto* button = new QPushButton(QString::fromStdString(row.title));
            button->setFlat(true);
            button->setFont(fonts::system(12));
            button->setStyleSheet(QStringLiteral("QPushButton { color: palette(highlight); text-align: left; "
                                                 "border: none; padding-left: 30px; }"));
            WalkTargets::label(button, QString::fromStdString(row.walkLabel));
            button->setCursor(Qt::PointingHandCursor);
            // Rebuilding replaces the button: the toggle runs after the click has ended.
            connect(button, &QPushButton::clicked, this, [this, name = row.showAllName] {
                QMetaObject::invokeMethod(this, [this, name] { toggleShowAll(name); }, Qt::QueuedConnection);
            });
            // The view takes ownership of the button and deletes it with its row.
            view_->setIndexWidget(index, button);
        }
    }
    selectScope();
}

// The selection model signals at once, inside these calls. Without applying_, a scope that has no
// row would clear the selection and be reported as a choice of Scope::all().
void LibrarySidebar::selectScope() {
    applying_ = true;
    const QModelIndex index = model_->indexOf(SidebarModel::selectionScope(scope_));
    if (index.isValid())
        view_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
    else
        view_->selectionModel()->clearSelection();
    applying_ = false;
}

// Clearing the selection means the whole library; a selected row without a scope reports nothing.
void LibrarySidebar::selectionChanged() {
    if (applying_) return;
    const auto selected = view_->selectionModel()->selectedIndexes();
    const SidebarRow* row = selected.isEmpty() ? nullptr : model_->row(selected.front());
    if (row && row->scope)
        onSelect(*row->scope);
    else if (selected.isEmpty())
        onSelect(Scope::all());
}

// Gives null for rows that aren't collections and for empty space. The actions hold a copy of the
// collection, since a rebuild may replace the row while the menu is open.
std::unique_ptr<QMenu> LibrarySidebar::contextMenu(const QModelIndex& index) {
    const SidebarRow* row = model_->row(index);
    if (!row || !row->collection) return nullptr;
    auto menu = std::make_unique<QMenu>();
    const auto collection = *row->collection;
    connect(menu->addAction(QStringLiteral("Edit Collection\u2026")), &QAction::triggered, this,
            [this, collection] { onEditCollection(collection); });
    connect(menu->addAction(QStringLiteral("Rename\u2026")), &QAction::triggered, this,
            [this, collection] { onRenameCollection(collection); });
    menu->addSeparator();
    connect(menu->addAction(QStringLiteral("Delete Collection")), &QAction::triggered, this,
            [this, collection] { onDeleteCollection(collection); });
    return menu;
}

}  // namespace tomery::app
