#pragma once
// The controller behind the cover grid: owns the list driver, serves a configured cell per book and a header per
// group, carries the driver's updates out on the view (reload, scroll to top, selection, a reveal on the next
// turn), keeps captions, badges and cover size of the shown cells in step without reloading, and turns header
// clicks into group toggles. The view and the coordinator refer to each other weakly. GUI thread only.
#include "BookCollectionView.hpp"

#include "Tomery/BookList/BookListDriver.hpp"
#include "Tomery/Books/CoverSource.hpp"

#include <QObject>
#include <QPointer>

#include <optional>

namespace tomery::app {

class BookGridCoordinator : public QObject {
    Q_OBJECT
public:
    explicit BookGridCoordinator(QObject* parent = nullptr);

    BookListDriver& list() { return list_; }
    const BookListDriver& list() const { return list_; }
    void setGrid(BookCollectionView* grid);
    BookCollectionView* grid() const { return grid_; }

    bool captions() const { return captions_; }
    bool badges() const { return badges_; }
    void setInitialPreferences(bool captions, bool badges);

    // The engine's covers, none without an engine; a different loader gets the screen's colour space.
    void setCovers(std::optional<CoverSource> covers);
    const CoverSource* covers() const { return covers_ ? &*covers_ : nullptr; }
    // Relays the grid out when the widths or the captions differ, keeping the first visible book in place.
    void setCoverSize(bool captions, CoverSize size);
    void setBadges(bool badges);
    void apply(const BookListState::Update& update);

    // What the view asks.
    std::int64_t numberOfItems() const { return static_cast<std::int64_t>(list_.state.rows.size()); }
    void configureItem(BookCellView* cell, std::int64_t index) const;
    void configureHeader(GridGroupHeader* header, std::int64_t group);
    void didChangeSelection(const std::set<std::int64_t>& indexes);
    void toggleGroup(std::int64_t group);

private:
    QPointer<BookCollectionView> grid_;
    BookListDriver list_;
    bool captions_ = true;
    bool badges_ = true;
    std::optional<CoverSource> covers_;
};

}  // namespace tomery::app
