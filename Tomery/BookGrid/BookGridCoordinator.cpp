/*
 * Sits between the list driver's state and the view: updates flow down through apply, and
 * configureItem and configureHeader fill widgets from the rows and groups by index. The layout,
 * the widgets and the selection all rest on indexes into list_.state, so after a change of groups
 * the view is reloaded before indexes are selected. Preference setters restyle just the shown
 * cells; others get the current values when they are configured.
 */
#include "BookGridCoordinator.hpp"

#include <QTimer>

namespace tomery::app {

BookGridCoordinator::BookGridCoordinator(QObject* parent) : QObject(parent) {}

void BookGridCoordinator::setGrid(BookCollectionView* grid) {
    grid_ = grid;
    if (grid) grid->setCoordinator(this);
}

void BookGridCoordinator::setInitialPreferences(bool captions, bool badges) {
    captions_ = captions;
    badges_ = badges;
}

void BookGridCoordinator::setCovers(std::optional<CoverSource> covers) {
    // Only the loader's identity counts here: a new source that shares the old loader replaces it
    // without applying the colour space again.
    const auto before = covers_ ? covers_->loader : nullptr;
    covers_ = std::move(covers);
    const auto after = covers_ ? covers_->loader : nullptr;
    if (before != after && grid_) grid_->applyColorSpace();
}

void BookGridCoordinator::setCoverSize(bool captions, CoverSize size) {
    if (!grid_) return;
    auto& layout = grid_->gridLayout();
    if (layout.covers() == size && layout.captions() == captions) return;
    if (captions != captions_) {
        captions_ = captions;
        for (const auto& [index, cell] : grid_->visibleCells()) cell->setCaptions(captions);
    }
    // The top and the book there are read before the layout changes, since the new widths move
    // every frame. Afterwards the view scrolls to 20 above that book's new place: a frame top of
    // 900 asks for 880. A grid at the very top stays there.
    const double top = grid_->visibleTop();
    const auto anchor = layout.itemAt(top);
    layout.setCovers(size);
    layout.setCaptions(captions);
    layout.invalidate();
    grid_->layoutNow();
    if (top > 0) grid_->scrollToY(layout.itemFrame(anchor).top() - 20);
}

void BookGridCoordinator::setBadges(bool badges) {
    if (badges == badges_) return;
    // Returns before badges_ is stored, so a later call with a grid still sees the difference.
    if (!grid_) return;
    badges_ = badges;
    const auto& rows = list_.state.rows;
    for (const auto& [index, cell] : grid_->visibleCells())
        if (index < static_cast<std::int64_t>(rows.size()))
            cell->setBadge(badges ? rows[static_cast<std::size_t>(index)].readState : catalog::ReadState::unread);
}

void BookGridCoordinator::apply(const BookListState::Update& update) {
    if (!grid_) return;
    // The reload comes first because the selected and revealed indexes refer to the new rows.
    if (update.reload) {
        grid_->gridLayout().setGroups(list_.state.groups);
        grid_->reloadData();
    }
    if (update.scrollToTop) grid_->scrollToTop();
    if (update.selectedIndexes) grid_->setSelectionIndexes(*update.selectedIndexes);
    if (update.reveal) {
        QPointer<BookCollectionView> grid = grid_;
        const auto index = *update.reveal;
        // Runs on a later turn, when the update may be gone, so the index is copied. Laying out
        // first gives the item a current frame to centre on.
        QTimer::singleShot(0, grid_, [grid, index] {
            if (!grid) return;
            grid->layoutNow();
            grid->scrollItemToCentre(index);
        });
    }
}

void BookGridCoordinator::configureItem(BookCellView* cell, std::int64_t index) const {
    const auto& rows = list_.state.rows;
    if (index < 0 || index >= static_cast<std::int64_t>(rows.size())) return;
    cell->setCaptions(captions_);
    cell->configure(rows[static_cast<std::size_t>(index)], covers(), badges_);
}

void BookGridCoordinator::configureHeader(GridGroupHeader* header, std::int64_t group) {
    const auto& groups = list_.state.groups;
    if (group < 0 || group >= static_cast<std::int64_t>(groups.groups.size())) return;
    const auto& g = groups.groups[static_cast<std::size_t>(group)];
    QPointer<BookGridCoordinator> self(this);
    header->configure(QString::fromStdString(g.title), g.count, groups.isCollapsed(group), [self, group] {
        if (self) self->toggleGroup(group);
    });
    header->menuProvider = [self, group]() -> std::unique_ptr<QMenu> {
        if (!self) return nullptr;
        return self->list_.groupMenu(group);
    };
}

void BookGridCoordinator::didChangeSelection(const std::set<std::int64_t>& indexes) {
    const std::vector<std::int64_t> list(indexes.begin(), indexes.end());
    list_.select(list);
}

void BookGridCoordinator::toggleGroup(std::int64_t group) {
    const auto selection = list_.state.toggleGroup(group);
    if (grid_) {
        grid_->gridLayout().setGroups(list_.state.groups);
        grid_->reloadData();
        // Folding a group can shift the indexes, so they are worked out again from the selected
        // books. This call does not report back, so a changed selection is passed to onSelect
        // below.
        grid_->setSelectionIndexes(list_.state.selectionIndexes(list_.state.selection));
    }
    if (selection) list_.onSelect(*selection);
}

}  // namespace tomery::app
