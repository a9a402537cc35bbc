/*
 * Stacks a book's owner, reading and device sections in one column and keeps the reading section
 * current. The constructor builds the sections before it calls follow(), because both observation
 * callbacks write straight into reading_. One observation delivers the book row, the other the
 * reading position, and their handles stay in members until the destructor lets them go.
 */
#include "BookPeopleSections.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Records/Book.hpp"

#include <QVBoxLayout>

namespace tomery::app {

BookPeopleSections::BookPeopleSections(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent)
    : QWidget(parent), id_(id), environment_(std::move(environment)) {
    setObjectName("bookPeopleSections");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);
    belongsTo_ = new BelongsToSection(id_, environment_, this);
    column->addWidget(belongsTo_);
    // The reading section is made before a row has arrived, so it starts from a default snapshot
    // that carries just the book's id, and from no position.
    catalog::ReadStateSnapshot unread;
    unread.bookID = id_;
    reading_ = new ReadingSection(id_, std::nullopt, unread, environment_, this);
    column->addWidget(reading_);
    devices_ = new BookDevicesSection(id_, environment_, this);
    column->addWidget(devices_);
    follow();
}

// The handles are dropped here, ahead of the QWidget base destructor, which deletes the child
// sections that the callbacks write to.
BookPeopleSections::~BookPeopleSections() {
    bookHandle_ = {};
    positionHandle_ = {};
}

void BookPeopleSections::follow() {
    auto& queries = environment_.queries;
    // Without queries nothing is followed, and the reading section keeps its starting state.
    if (!queries) return;
    using BookRequest = catalog::FixedSQLRequest<catalog::Book>;
    using PositionRequest = catalog::FixedSQLRequest<catalog::ReadingPosition>;
    auto onBook = [this](const ViewQueries::Result<BookRequest>& result) {
        // A failed result or a missing row leaves the last read state on show.
        if (!result || (*result)->empty()) return;
        const auto& book = (*result)->front();
        reading_->setReadState({book.id, book.readState, book.readStartedAt, book.readFinishedAt, book.readStateByHand});
    };
    // The same handler fills both callback slots of follow(), so a result is treated alike
    // whichever slot delivers it.
    bookHandle_ = queries->follow(
        queries->key(BookRequest(catalog::WindowQueries::book(id_)), queries->scheduler()),
        std::function<void(const ViewQueries::Result<BookRequest>&)>(onBook),
        std::function<void(const ViewQueries::Result<BookRequest>&)>(onBook));
    auto onPosition = [this](const ViewQueries::Result<PositionRequest>& result) {
        if (!result) return;
        // Unlike a missing book row, an empty result counts here: it clears the position. Only a
        // failed result keeps the old one.
        reading_->setPosition((*result)->empty() ? std::nullopt : std::optional((*result)->front()));
    };
    positionHandle_ = queries->follow(
        queries->key(PositionRequest(catalog::WindowQueries::readingPosition(id_)), queries->scheduler()),
        std::function<void(const ViewQueries::Result<PositionRequest>&)>(onPosition),
        std::function<void(const ViewQueries::Result<PositionRequest>&)>(onPosition));
}

}  // namespace tomery::app
