/*
 * Builds the sheet's form, keeps its count line in step with the search field and saves through
 * CollectionSteps. Each edit of the search goes through recount, whose results land in counted_
 * and matches_, from which updateCount derives the line. Saving hands copies of the fields to the
 * steps, and the outcome either closes the sheet or comes back through fail, which lets the person
 * try again. Outcomes may arrive after the sheet is gone, so the save callbacks hold guarded
 * pointers and still record the undo step.
 */
#include "CollectionSheetView.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/BookCountRequest.hpp"
#include "Metadata/TextTools.hpp"

#include <QFontDatabase>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QUndoStack>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookFilter;
using catalog::SmartCollection;

namespace {

// Strips spaces and tabs at the ends, so a field holding just those counts as empty.
std::string trimmed(const QLineEdit* field) {
    return std::string(metadata::text::trimSpacesAndTabs(field->text().toStdString()));
}

// Fixes the format to plain text, since a QLabel otherwise guesses and would render a message or
// title that looks like HTML.
QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void secondary(QWidget* widget) {
    auto palette = widget->palette();
    palette.setColor(QPalette::WindowText, palette.color(QPalette::PlaceholderText));
    widget->setPalette(palette);
}

// Multiplies the font the widget has now, so a different font must be set before this call: a 10
// point font at 0.85 becomes 8.5 points.
void scaled(QWidget* widget, double factor) {
    auto font = widget->font();
    font.setPointSizeF(font.pointSizeF() * factor);
    widget->setFont(font);
}

// Null means the sheet is for a new collection, which is what lets the constructor read the New
// case without a check. The pointer refers into the sheet and lasts no longer than it.
const SmartCollection* collectionOf(const CollectionSheet& sheet) {
    if (const auto* edit = std::get_if<CollectionSheet::Edit>(&sheet.value)) return &edit->collection;
    if (const auto* rename = std::get_if<CollectionSheet::Rename>(&sheet.value)) return &rename->collection;
    return nullptr;
}

}  // namespace

// A finished count wins over the typed text: a counted search with 1 match gives "Finds 1 book
// now.", any other number the plural. Without one, a blank query asks for a search, and a
// non-blank one, still being counted or refused, gives a single space.
QString CollectionSheetView::countLine(const std::optional<std::string>& counted, std::int64_t matches,
                                       const std::string& query) {
    if (counted) {
        if (matches == 1) return "Finds 1 book now.";
        return "Finds " + qs(metadata::text::countText(matches)) + " books now.";
    }
    if (metadata::text::trimSpacesAndTabs(query).empty()) return "Type a search.";
    return " ";
}

CollectionSheetView::CollectionSheetView(CollectionSheet sheet, BrowseState& state, Setup setup, QWidget* parent)
    : QDialog(parent), sheet_(std::move(sheet)), state_(&state), setup_(std::move(setup)) {
    setObjectName("collectionSheet");
    setWindowModality(Qt::WindowModal);
    setWindowTitle(sheet_.title());
    setFixedWidth(520);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    // Holds the dialog at the size its layout asks for, so it grows when the hidden problem label
    // appears.
    column->setSizeConstraint(QLayout::SetFixedSize);

    title_ = plain(sheet_.title(), this);
    auto headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    column->addWidget(title_);
    auto* about = plain("A collection is a saved search. It keeps up as books are added, edited and read.", this);
    about->setWordWrap(true);
    secondary(about);
    column->addWidget(about);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(10);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText("Unread sea stories");
    WalkTargets::label(name_, "collection field: Name");
    name_->setAccessibleName("Name");
    query_ = new QLineEdit(this);
    query_->setPlaceholderText(placeholderQuery);
    query_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    WalkTargets::label(query_, "collection field: Search");
    query_->setAccessibleName("Search");
    grid->addWidget(plain("Name:", this), 0, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(name_, 0, 1);
    grid->addWidget(plain("Search:", this), 1, 0, Qt::AlignRight | Qt::AlignVCenter);
    grid->addWidget(query_, 1, 1);
    auto* notes = new QVBoxLayout;
    notes->setSpacing(4);
    count_ = plain(" ", this);
    count_->setObjectName("collectionCount");
    count_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    // Has to follow the setFont above, which would otherwise undo the scaling.
    scaled(count_, 0.85);
    secondary(count_);
    notes->addWidget(count_);
    auto* syntax = plain("Words, and author: series: tag: title: publisher: owner: format:, and read, unread, reading.",
                         this);
    syntax->setWordWrap(true);
    scaled(syntax, 0.85);
    secondary(syntax);
    notes->addWidget(syntax);
    grid->addLayout(notes, 2, 1);
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    problemLabel_ = plain({}, this);
    problemLabel_->setObjectName("collectionSheetProblem");
    problemLabel_->setWordWrap(true);
    problemLabel_->setStyleSheet("color: red;");
    problemLabel_->hide();
    column->addWidget(problemLabel_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    // Buttons in a QDialog are auto-default, so without this Cancel would take over the Return key
    // from Save once it had the focus.
    cancel_->setAutoDefault(false);
    WalkTargets::label(cancel_, "Cancel");
    save_ = new QPushButton("Save", this);
    save_->setDefault(true);
    WalkTargets::label(save_, "Save Collection");
    buttons->addWidget(cancel_);
    buttons->addWidget(save_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(save_, &QPushButton::clicked, this, &CollectionSheetView::save);

    if (const auto* collection = collectionOf(sheet_)) {
        name_->setText(qs(collection->name));
        query_->setText(qs(collection->query));
    } else {
        query_->setText(qs(std::get<CollectionSheet::New>(sheet_.value).search));
    }
    // Connected after the fields are filled, so the prefilled text sends no signals here; the two
    // calls at the end set the button and the count once instead.
    connect(name_, &QLineEdit::textChanged, this, &CollectionSheetView::updateSave);
    connect(query_, &QLineEdit::textChanged, this, [this] {
        updateSave();
        recount();
    });
    updateSave();
    recount();
}

// The count callback holds a bare this, so the observation handle is let go before any member is
// destroyed.
CollectionSheetView::~CollectionSheetView() { matchesHandle_ = {}; }

void CollectionSheetView::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Only the first show sets the focus; when the sheet is hidden and shown again, the focus is
    // left where it was.
    if (std::exchange(focused_, true)) return;
    // The edit sheet starts in the search, the others in the name.
    auto* field = std::holds_alternative<CollectionSheet::Edit>(sheet_.value) ? query_ : name_;
    field->setFocus(Qt::OtherFocusReason);
}

// Both fields must hold something after trimming. save() relies on this button state as its own
// check of the input.
void CollectionSheetView::updateSave() { save_->setEnabled(!trimmed(name_).empty() && !trimmed(query_).empty()); }

// Returns early when the line reads the same, so countChanged is emitted for visible changes
// alone.
void CollectionSheetView::updateCount() {
    const auto text = countLine(counted_, matches_, query_->text().toStdString());
    if (count_->text() == text) return;
    count_->setText(text);
    emit countChanged();
}

// Starts a new count and makes earlier ones void. Until its first result arrives, counted_ and
// matches_ keep the previous search's values, so the line does not flicker while typing.
void CollectionSheetView::recount() {
    // Raised before the early returns, so that clearing the field also voids a count under way. If
    // run 4 is pending and the field is emptied, countRun_ becomes 5 and the late result of run 4
    // is dropped.
    const auto run = ++countRun_;
    const auto search = trimmed(query_);
    auto& queries = setup_.queries;
    if (!setup_.steps || !queries) return updateCount();
    if (search.empty()) {
        // An empty search is not counted: the observation is let go and the line asks for a
        // search.
        matchesHandle_ = {};
        counted_.reset();
        return updateCount();
    }
    using Count = catalog::BookCountRequest;
    const Count request(BookFilter{BookFilter::Scope::all(), search, BookFilter::Sort::title,
                                   BookFilter::Grouping::none, std::nullopt});
    // Every result of the latest run; a failed count (a search the full-text engine refuses) leaves the line blank
    // rather than showing another search's number.
    auto take = [this, run, search](const ViewQueries::Result<Count>& result) {
        // Drops results of an earlier search, which may arrive after the text has changed.
        if (run != countRun_) return;
        if (result) {
            // The result holds a value that itself wraps the number, hence the two dereferences.
            matches_ = **result;
            counted_ = search;
        } else {
            counted_.reset();
        }
        updateCount();
    };
    matchesHandle_ = queries->follow(queries->key(request, queries->scheduler()),
                                     std::function<void(const ViewQueries::Result<Count>&)>(take),
                                     std::function<void(const ViewQueries::Result<Count>&)>(take));
}

// Clearing saving_ makes Save work again; the fields are not touched, so the person can correct
// them and retry.
void CollectionSheetView::fail(const std::string& description) {
    saving_ = false;
    problem_ = description;
    problemLabel_->setText(qs(description));
    problemLabel_->show();
    emit problemShown();
}

// Sends the fields as typed to the store and returns before the outcome is known.
void CollectionSheetView::save() {
    // The method is public, so it repeats the button's check. saving_ stops a second click from
    // saving twice; it stays set after success, when the sheet closes.
    if (!setup_.steps || saving_ || !save_->isEnabled()) return;
    saving_ = true;
    const auto name = name_->text().toStdString();
    const auto query = query_->text().toStdString();
    QPointer<CollectionSheetView> self(this);
    const auto steps = setup_.steps;
    const auto undoStack = setup_.undoStack;
    const auto state = state_;
    using Created = catalog::CollectionStore::Result<SmartCollection>;
    if (const auto* collection = collectionOf(sheet_)) {
        using Changed = catalog::CollectionStore::Result<std::optional<SmartCollection>>;
        // Copied because the sheet that owns the original may be destroyed before the callbacks
        // run.
        const auto before = *collection;
        steps->run<Changed>(
            [before, name, query](const catalog::CollectionStore& store) -> Changed {
                if (auto changed = store.change(before.id, name, query); !changed)
                    return std::unexpected(changed.error());
                // Reads the collection back after the change, so the undo step holds what the
                // store has now rather than what was typed.
                auto back = store.collection(before.id);
                if (!back) return std::unexpected(back.error());
                return *back;
            },
            [self, steps, undoStack, before](Changed changed) {
                if (!changed) {
                    if (self) self->fail(changed.error().description());
                    return;
                }
                // A collection deleted meanwhile comes back as nothing: no step.
                if (*changed && **changed != before) steps->edited(before, **changed, undoStack ? undoStack() : nullptr);
                if (self) self->accept();
            });
        return;
    }
    steps->run<Created>([name, query](const catalog::CollectionStore& store) { return store.create(name, query); },
                        [self, steps, undoStack, state](Created created) {
                            if (!created) {
                                if (self) self->fail(created.error().description());
                                return;
                            }
                            // The window moves to the new collection even if the sheet has gone,
                            // provided its state still exists.
                            if (state) {
                                state->goToScope(BookFilter::Scope::collection(created->id));
                                if (!state->search().empty()) state->setSearch("");
                            }
                            steps->created(*created, undoStack ? undoStack() : nullptr);
                            if (self) self->accept();
                        });
}

}  // namespace tomery::app
