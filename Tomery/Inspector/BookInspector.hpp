#pragma once
// The inspector of one selected book: its cover; its title with "Edit", its authors, series (with the follow
// button) and tags as links to their places, its summary and file facts; the owners, reading and devices sections;
// "Open" and "Show in Folder". The book's row and its reading position are observed, so a change from anywhere (an
// undo included) shows at once; until the row arrives the view is empty. Editing swaps the details for the details
// form; it starts only through the window's pending-edit request, once this book's row is here, never for a book
// in Recently Deleted (the request is only cleared). Saving writes the changed fields as one undoable step and
// hands the focus back to the book list. A write that fails shows its error in red and opens the form again on
// what the user typed. GUI thread only.
#include "BookDetailsForm.hpp"
#include "InspectorEnvironment.hpp"

#include "Tomery/Common/BrowseState.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/Book.hpp"
#include "Catalog/Records/BookDraft.hpp"
#include "Catalog/Records/ReadingPosition.hpp"
#include "Catalog/Settings/SeriesStyle.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <optional>

class QVBoxLayout;

namespace tomery::app {

class CoverView;
class LibrarySettingsModel;

class BookInspector : public QScrollArea {
    Q_OBJECT
public:
    BookInspector(std::int64_t id, BrowseState& state, InspectorEnvironment environment, QWidget* parent = nullptr);
    ~BookInspector() override;

    std::int64_t id() const { return id_; }
    const std::optional<catalog::Book>& book() const { return book_; }
    const std::optional<catalog::ReadingPosition>& position() const { return position_; }
    bool isEditing() const { return editing_; }
    const catalog::BookDraft& draft() const { return draft_; }

    // Parts shown; none while absent.
    BookDetailsForm* form() const { return form_; }
    QPushButton* editButton() const { return editButton_; }
    QLabel* titleLabel() const { return title_; }
    QLabel* errorLabel() const { return error_; }
    CoverView* cover() const { return cover_; }
    // The labels of the facts grid, in order ("Size", "Location").
    QStringList factLabels() const;

    // The form's actions.
    void save();
    void cancel() { endEditing(std::nullopt); }

signals:
    // The book's row arrived or changed.
    void bookChanged();

private:
    void follow();
    void beginPendingEdit();
    void endEditing(std::optional<catalog::DetailsEdit> apply);
    void startEditing(catalog::BookDraft original, catalog::BookDraft draft);
    void refresh();
    QWidget* makeDetails();
    void runCommand(BookCommands::Command command);
    bool isDeleted() const { return book_ && book_->deletedAt.has_value(); }

    std::int64_t id_;
    BrowseState& state_;
    InspectorEnvironment environment_;
    LibrarySettingsModel* settings_ = nullptr;
    catalog::SeriesStyle seriesStyle_ = catalog::SeriesStyle::book;

    catalog::BookDraft draft_;
    catalog::BookDraft original_;
    bool editing_ = false;
    std::optional<catalog::Book> book_;
    std::optional<catalog::ReadingPosition> position_;
    bool summaryShowsAll_ = false;
    bool tagsShowsAll_ = false;

    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    CoverView* cover_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* block_ = nullptr;  // the details or the form
    QPointer<BookDetailsForm> form_;
    QPointer<QPushButton> editButton_;
    QPointer<QLabel> title_;
    QWidget* people_ = nullptr;
    QWidget* commands_ = nullptr;

    catalog::ObservationHandle bookHandle_;
    catalog::ObservationHandle positionHandle_;
};

}  // namespace tomery::app
