/*
 * Shows one book in a scrolling column and swaps a single block of it between read-only details
 * and the edit form. Observation results land in `book_`, and `refresh` picks the block from
 * `book_` and `editing_`. The Edit button goes through the shared state; `beginPendingEdit` takes
 * up a pending request once the book's row is there. Saving closes the form first and writes
 * afterwards, and a failed write puts its text on show and reopens the form on what was typed.
 */
#include "BookInspector.hpp"

#include "BookDetailsForm.hpp"
#include "BookSummary.hpp"
#include "EditingHeader.hpp"
#include "Flow.hpp"
#include "FlowTags.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "ShowAllButton.hpp"

#include "Tomery/Books/BookCommandTitles.hpp"
#include "Tomery/BookTable/LedgerCells.hpp"
#include "Tomery/Books/CoverView.hpp"
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tomery::app {

using namespace inspector;
using catalog::BookFilter;

namespace {

// A real push button drawn as text, so links keep a button's click and keyboard behaviour. Its
// colour comes from the palette and follows the theme.
QPushButton* linkButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(buttonTitle(title), parent);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet("QPushButton { color: palette(highlight); border: none; padding: 0; text-align: left; }");
    WalkTargets::label(button, title);
    return button;
}

}  // namespace

BookInspector::BookInspector(std::int64_t id, BrowseState& state, InspectorEnvironment environment, QWidget* parent)
    : QScrollArea(parent), id_(id), state_(state), environment_(std::move(environment)) {
    setObjectName("bookInspector");
    column_ = scrollingColumn(this, 14);
    content_ = widget();

    cover_ = new CoverView(content_);
    cover_->setCovers(environment_.covers);
    cover_->setFixedSize(150, 225);
    column_->addWidget(cover_, 0, Qt::AlignHCenter);
    error_ = inspector::errorLabel(content_);
    column_->addWidget(error_);
    // Both an unset factory and one that returns none leave the column without these sections.
    if (environment_.makePeopleSections) people_ = environment_.makePeopleSections(id_, content_);
    if (people_) column_->addWidget(people_);
    commands_ = new QWidget(content_);
    auto* commandRow = new QHBoxLayout(commands_);
    commandRow->setContentsMargins(0, 0, 0, 0);
    for (auto command : {BookCommands::Command::open, BookCommands::Command::showInFinder}) {
        auto* button = new QPushButton(buttonTitle(commandTitle(command)), commands_);
        button->setAutoDefault(false);
        WalkTargets::label(button, commandTitle(command));
        connect(button, &QPushButton::clicked, this, [this, command] { runCommand(command); });
        commandRow->addWidget(button);
    }
    commandRow->addStretch(1);
    column_->addWidget(commands_);

    // The settings model needs the queries; without them the series label keeps the style it
    // started with.
    if (environment_.queries) {
        SettingsContext settings;
        settings.engine = environment_.engine;
        settings.queries = environment_.queries;
        settings_ = new LibrarySettingsModel(std::move(settings), this);
        connect(settings_, &LibrarySettingsModel::changed, this, [this] {
            const auto style = settings_->snapshot().value(catalog::SettingKeys::seriesStyle());
            // The model's signal covers more than this setting, so an unchanged style must not
            // cause the details to be built again.
            if (style == seriesStyle_) return;
            seriesStyle_ = style;
            // During an edit the new style is only remembered. `endEditing` builds the details
            // afresh and they pick it up then.
            if (!editing_) refresh();
        });
    }
    connect(&state_, &BrowseState::pendingEditChanged, this, &BookInspector::beginPendingEdit);
    // No row has been read yet, so this hides the content until the observation delivers one.
    refresh();
    follow();
    // Also a request made before this view came.
    QTimer::singleShot(0, this, &BookInspector::beginPendingEdit);
}

BookInspector::~BookInspector() = default;

void BookInspector::follow() {
    auto& queries = environment_.queries;
    if (!queries) return;
    using BookRequest = catalog::FixedSQLRequest<catalog::Book>;
    using PositionRequest = catalog::FixedSQLRequest<catalog::ReadingPosition>;
    auto onBook = [this](const ViewQueries::Result<BookRequest>& result) {
        // A failed read keeps what the view holds.
        if (!result) return;
        const auto& rows = **result;
        // An empty result is not a failure: it means the book has no row, and it clears `book_`,
        // which hides the content.
        std::optional<catalog::Book> row;
        if (!rows.empty()) row = rows.front();
        if (row == book_) return;
        // True when the row appears and also when it vanishes. In the second case
        // `beginPendingEdit` returns at its check for a book, so only an appearing row can open
        // the form.
        const bool arrived = row.has_value() != book_.has_value();
        book_ = std::move(row);
        refresh();
        emit bookChanged();
        // A request made before the row came was left pending, and this is where it is taken up.
        // It follows `refresh`, so the form replaces details that are already in place.
        if (arrived) beginPendingEdit();
    };
    bookHandle_ = queries->follow(
        queries->key(BookRequest(catalog::WindowQueries::book(id_)), queries->scheduler()),
        std::function<void(const ViewQueries::Result<BookRequest>&)>(onBook),
        std::function<void(const ViewQueries::Result<BookRequest>&)>(onBook));
    auto onPosition = [this](const ViewQueries::Result<PositionRequest>& result) {
        if (!result) return;
        // The position is only stored; nothing is redrawn for it here.
        position_ = (*result)->empty() ? std::nullopt : std::optional((*result)->front());
    };
    positionHandle_ = queries->follow(
        queries->key(PositionRequest(catalog::WindowQueries::readingPosition(id_)), queries->scheduler()),
        std::function<void(const ViewQueries::Result<PositionRequest>&)>(onPosition),
        std::function<void(const ViewQueries::Result<PositionRequest>&)>(onPosition));
}

void BookInspector::beginPendingEdit() {
    if (!state_.pendingEdit()) return;
    // The row of this book has not arrived yet: the request waits for it.
    if (!book_ || book_->id != id_) return;
    // The flag is cleared before the form opens, so a change signal arriving from this call ends
    // at the first check above. It is cleared even when the book is deleted or already being
    // edited, so the request is used up and cannot open a form later.
    state_.setPendingEdit(false);
    if (editing_ || isDeleted()) return;
    // Both copies start equal. `save` later compares them, so what counts as changed is measured
    // against the row as it was when editing began, not as it is at saving.
    const catalog::BookDraft made(*book_);
    startEditing(made, made);
}

void BookInspector::startEditing(catalog::BookDraft original, catalog::BookDraft draft) {
    // Both drafts must be in place before `refresh`, which builds a form that works directly on
    // `draft_`.
    original_ = std::move(original);
    draft_ = std::move(draft);
    editing_ = true;
    refresh();
}

void BookInspector::save() {
    if (!editing_) return endEditing(std::nullopt);
    auto edit = catalog::BookDraft::detailsEdit(original_, draft_);
    // A draft equal to its original closes the form just as cancelling does, so no write starts
    // and no entry reaches the undo stack.
    if (edit == catalog::DetailsEdit{} || !environment_.editing()) return endEditing(std::nullopt);
    endEditing(std::move(edit));
}

void BookInspector::endEditing(std::optional<catalog::DetailsEdit> apply) {
    leaveForm(content_);
    // Copies, because a failure is reported later, when the members may already hold another
    // edit's drafts.
    const auto original = original_;
    const auto draft = draft_;
    // Must precede `refresh`, which would otherwise keep the open form. The details built now
    // still show the old values; the written ones come with the next row from the observation.
    editing_ = false;
    error_->hide();
    refresh();
    if (apply) {
        if (auto context = environment_.editing()) {
            // The write can outlast this view, so the failure handler holds a guarded pointer and
            // does nothing once the inspector is gone.
            QPointer<BookInspector> self(this);
            BookEditing::applyUndoably(*apply, {id_}, *context,
                                       environment_.undoStack ? environment_.undoStack() : nullptr,
                                       [self, original, draft](const std::string& description) {
                                           // If another edit has begun by the time the failure
                                           // arrives, its form is left alone and only the error
                                           // text appears.
                                           if (!self) return;
                                           self->error_->setText(qs(description));
                                           self->error_->show();
                                           // Nothing typed is lost: the form opens again on the user's draft.
                                           if (!self->editing_) self->startEditing(original, draft);
                                       });
        }
    }
}

void BookInspector::refresh() {
    content_->setVisible(book_.has_value());
    // The cover follows the catalog even during an edit; only the block below is held back.
    if (book_) cover_->setBook(book_->id, qs(book_->title), qs(book_->author), book_->coverState);
    const bool wantsForm = editing_ && book_;
    // Rebuilding an open form would lose the focus and cursor. `form_` alone does not tell that it
    // is on show, so it is compared with the block in place.
    if (block_ && wantsForm && block_ == form_.data()) return;  // the open form is not refreshed from the catalog
    // The form goes with the row, but `editing_` and `draft_` stay. If the row comes back, a new
    // form opens on the text typed so far.
    if (!book_) return swapBlock(block_, nullptr, column_, 2);
    if (wantsForm) form_ = new BookDetailsForm(draft_, [this] { save(); }, [this] { cancel(); }, content_);
    swapBlock(block_, wantsForm ? form_.data() : makeDetails(), column_, 2);
}

// Needs `book_` to be set. The widgets are new on each call, so `title_` and `editButton_` point
// into the latest details, and anything that must survive a refresh has to live in the inspector.
QWidget* BookInspector::makeDetails() {
    const auto& book = *book_;
    auto* details = new QWidget(content_);
    details->setObjectName("bookDetails");
    auto* column = new QVBoxLayout(details);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(14);

    auto* titleRow = new QHBoxLayout;
    title_ = plainLabel(qs(book.title), details);
    title_->setObjectName("bookTitle");
    title_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto titleFont = title_->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.5);
    titleFont.setWeight(QFont::Bold);
    // The hint guides the font match if the family named below is not found.
    titleFont.setStyleHint(QFont::Serif);
    titleFont.setFamilies({"serif"});
    title_->setFont(titleFont);
    titleRow->addWidget(title_, 1, Qt::AlignTop);
    if (!isDeleted()) {
        editButton_ = new QPushButton("Edit", details);
        editButton_->setAutoDefault(false);
        editButton_->setToolTip("Edit Details (Ctrl+I)");
        WalkTargets::label(editButton_, "inspector: Edit");
        connect(editButton_, &QPushButton::clicked, this, [this] { state_.editBooks({id_}); });
        titleRow->addWidget(editButton_, 0, Qt::AlignTop);
    }
    column->addLayout(titleRow);

    if (const auto authors = book.authors(); !authors.empty()) {
        auto* area = new QWidget(details);
        area->setObjectName("bookAuthors");
        auto* flow = new Flow(10, area);
        for (const auto& name : authors) {
            auto* link = linkButton(qs(name), area);
            // The name is captured by value, because the row it came from is replaced by later
            // results while the link can still be clicked.
            connect(link, &QPushButton::clicked, this, [this, name] { state_.goTo(BookFilter::Scope::author(name)); });
            flow->addWidget(link);
        }
        column->addWidget(area);
    }
    if (book.seriesName) {
        auto* row = new QHBoxLayout;
        auto* link = linkButton(qs(catalog::label(seriesStyle_, *book.seriesName, book.seriesIndex)), details);
        link->setObjectName("seriesLink");
        // The link goes to the plain series name, not to the label on show, which is also made
        // from the index and the style.
        connect(link, &QPushButton::clicked, this,
                [this, name = *book.seriesName] { state_.goTo(BookFilter::Scope::series(name)); });
        row->addWidget(link);
        row->addStretch(1);
        if (!isDeleted() && environment_.makeFollowButton)
            if (auto* button = environment_.makeFollowButton(*book.seriesName, details)) row->addWidget(button);
        column->addLayout(row);
    }
    if (auto tags = book.tags(); !tags.empty()) {
        // Whether the tags are expanded is kept in `tagsShowsAll_` and handed to each new set of
        // chips. Without that, a refresh caused by an unrelated change to the book would fold them
        // up again.
        auto* chips = new FlowTags(
            std::move(tags), [this](const std::string& tag) { state_.goTo(BookFilter::Scope::tag(tag)); },
            tagsShowsAll_, details);
        if (auto* button = chips->showAllButton())
            connect(button, &ShowAllButton::toggledShowAll, this, [this](bool all) { tagsShowsAll_ = all; });
        column->addWidget(chips);
    }
    if (book.summary) {
        // The expanded state is carried over as for the tags, here in `summaryShowsAll_`.
        auto* summary = new BookSummary(catalog::Book::clippedSummary(*book.summary),
                                        catalog::Book::summaryTeaser(*book.summary), summaryShowsAll_, details);
        if (auto* button = summary->showAllButton())
            connect(button, &ShowAllButton::toggledShowAll, this, [this](bool all) { summaryShowsAll_ = all; });
        column->addWidget(summary);
    }

    auto* facts = new QGridLayout;
    facts->setVerticalSpacing(6);
    int row = 0;
    // Adds one row to the grid. A caller may bring its own label as `text`; `value` is then
    // ignored, and the caller sets that label's caption style and line limit. The row counter
    // moves only when a fact is added, so absent facts leave no gap: with a language but no
    // publisher, published or ISBN, Language takes row 0, Size row 1 and Location row 2.
    const auto fact = [&](const char* label, const QString& value, QLabel* text = nullptr) {
        auto* name = plainLabel(label, details);
        name->setObjectName("factLabel");
        name->setWordWrap(false);
        setCaption(name);
        setSecondary(name);
        if (!text) {
            text = plainLabel(value, details);
            setCaption(text);
            limitLines(text, 3);
        }
        text->setTextInteractionFlags(Qt::TextSelectableByMouse);
        facts->addWidget(name, row, 0, Qt::AlignRight | Qt::AlignTop);
        facts->addWidget(text, row, 1, Qt::AlignTop);
        ++row;
        return text;
    };
    if (book.publisher) fact("Publisher", qs(*book.publisher));
    if (book.published) fact("Published", qs(*book.published));
    if (book.language) fact("Language", qs(*book.language));
    if (book.isbn) fact("ISBN", qs(*book.isbn));
    fact("Size", qs(ledger::fileSizeText(book.fileSize)));
    // A deep path shows in three lines, folders of its middle left out; the whole of it on hover.
    auto* location = new PathLabel(qs(book.path), 3, details);
    location->setObjectName("locationValue");
    setCaption(location);
    fact("Location", {}, location);
    // The values take the spare width, so the labels' column stays as narrow as its text.
    facts->setColumnStretch(1, 1);
    column->addLayout(facts);
    return details;
}

QStringList BookInspector::factLabels() const {
    QStringList labels;
    // While editing the block is the form, whose layouts hold no facts.
    if (!block_ || editing_) return labels;
    // The labels are read back from the grid that `makeDetails` filled, so they come in the order
    // shown; `value(0)` gives null when the block has no grid.
    auto* grid = block_->findChildren<QGridLayout*>().value(0);
    if (!grid) return labels;
    for (int row = 0; row < grid->rowCount(); ++row)
        if (auto* item = grid->itemAtPosition(row, 0))
            if (auto* label = qobject_cast<QLabel*>(item->widget())) labels << label->text();
    return labels;
}

void BookInspector::runCommand(BookCommands::Command command) {
    // Without an engine or commands the buttons stay visible but a click does nothing.
    if (!environment_.engine || !environment_.commands) return;
    environment_.commands->run(command, {id_});
}

}  // namespace tomery::app
