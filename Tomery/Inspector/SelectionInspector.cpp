/*
 * Keeps one block in a scrolling column, either a read-only summary of the selection or the form
 * that edits it. A selection change clears readFor_, redraws and starts a read; took() accepts a
 * result only for the selection it was read for, and that acceptance lets requestEdit() open the
 * form. While the read is under way, the pending-edit flag in BrowseState holds the request.
 * save() and cancel() both end in endEditing(), which puts the summary back before a write starts.
 */
#include "SelectionInspector.hpp"

#include "EditingHeader.hpp"
#include "Flow.hpp"
#include "FlowTags.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "SelectionForm.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tomery::app {

using namespace inspector;
using catalog::BookFilter;

SelectionInspector::SelectionInspector(BrowseState& state, InspectorEnvironment environment, QWidget* parent)
    : QScrollArea(parent), state_(state), environment_(std::move(environment)) {
    setObjectName("selectionInspector");
    column_ = scrollingColumn(this, 12);
    content_ = widget();
    error_ = inspector::errorLabel(content_);
    column_->addWidget(error_);

    connect(&state_, &BrowseState::selectionChanged, this, &SelectionInspector::selectionChanged);
    // requestEdit() writes this flag itself, so the handler acts on true alone; clearing the flag
    // must not start another request.
    connect(&state_, &BrowseState::pendingEditChanged, this, [this] {
        if (state_.pendingEdit()) requestEdit();
    });
    // The scope decides whether the summary has an Edit button, so the summary is rebuilt; an open
    // form is left as it is.
    connect(&state_, &BrowseState::scopeChanged, this, [this] {
        if (!editing_) refresh();
    });
    refresh();
    load();
    // A flag raised before this object connected sends no signal here, so it is checked once when
    // control returns to the event loop. With `this` as context, the call is dropped if the
    // inspector is gone by then.
    QTimer::singleShot(0, this, [this] {
        if (state_.pendingEdit()) requestEdit();
    });
}

SelectionInspector::~SelectionInspector() = default;

// Entries with an id of zero or below are left out: a selection of -4, 3 and 9 gives 3 and 9. The
// set makes the result ascending and free of duplicates.
std::vector<std::int64_t> SelectionInspector::bookIDs() const {
    std::vector<std::int64_t> ids;
    for (auto id : state_.selection())
        if (id > 0) ids.push_back(id);
    return ids;
}

void SelectionInspector::load() {
    handle_ = {};
    auto& queries = environment_.queries;
    if (!queries) return;
    using Request = catalog::SharedDetailsRequest;
    // Copied now, so that took() can compare the books the read was for with those selected when
    // it arrives.
    const auto selection = state_.selection();
    auto onResult = [this, selection](const ViewQueries::Result<Request>& result) {
        // A failed read is dropped: the view keeps what it shows and the selection stays unread.
        if (result) took(**result, selection);
    };
    handle_ = queries->follow(queries->key(Request(bookIDs()), queries->scheduler()),
                              std::function<void(const ViewQueries::Result<Request>&)>(onResult),
                              std::function<void(const ViewQueries::Result<Request>&)>(onResult));
}

// shared_ and readFor_ are both stored before anything is redrawn or signalled, so listeners and
// requestEdit() see a matching pair. The waiting request comes last because it builds its draft
// from shared_. An open form keeps its draft when newer details arrive.
void SelectionInspector::took(const catalog::SharedDetails& shared, const std::set<std::int64_t>& selection) {
    if (selection != state_.selection()) return;
    const bool changed = shared != shared_;
    shared_ = shared;
    readFor_ = selection;
    if (changed && !editing_) refresh();
    if (changed) emit sharedChanged();
    if (state_.pendingEdit()) requestEdit();
}

void SelectionInspector::selectionChanged() {
    // The form closes unsaved; the details of the new selection are read before editing can start again.
    if (editing_) {
        editing_ = false;
        error_->hide();
    }
    // Reset before load(), so a result delivered during that call isn't wiped out again.
    readFor_.reset();
    refresh();
    load();
}

// Needs an exact match of the whole set, not just of its size. The flag is cleared before the
// early return, so a request made in Recently Deleted or with the form open is used up and doesn't
// fire later.
void SelectionInspector::requestEdit() {
    if (readFor_ && *readFor_ == state_.selection()) {
        state_.setPendingEdit(false);
        if (editing_ || state_.scope().is<BookFilter::Scope::RecentlyDeleted>()) return;
        startEditing(catalog::SelectionDraft(shared_));
        return;
    }
    state_.setPendingEdit(true);
}

void SelectionInspector::startEditing(catalog::SelectionDraft draft) {
    // The draft goes in first because the form made by refresh() keeps a reference to draft_ and
    // edits it in place.
    draft_ = std::move(draft);
    editing_ = true;
    refresh();
}

void SelectionInspector::save() {
    if (!editing_ || !environment_.editing()) return endEditing(std::nullopt);
    auto edit = draft_.detailsEdit();
    // An edit equal to an empty one means no field changed; the form then closes without a write
    // or an undo step.
    if (edit == catalog::DetailsEdit{} || bookIDs().empty()) return endEditing(std::nullopt);
    endEditing(std::move(edit));
}

void SelectionInspector::endEditing(std::optional<catalog::DetailsEdit> apply) {
    leaveForm(content_);
    // The failure callback gets its own copy, since draft_ may hold a different draft by the time
    // it runs.
    const auto draft = draft_;
    editing_ = false;
    error_->hide();
    refresh();
    if (apply) {
        if (auto context = environment_.editing()) {
            // The callback may run after the inspector is destroyed; the guarded pointer turns
            // that into a plain return.
            QPointer<SelectionInspector> self(this);
            BookEditing::applyUndoably(
                *apply, bookIDs(), *context, environment_.undoStack ? environment_.undoStack() : nullptr,
                [self, draft, selection = state_.selection()](const std::string& description) {
                    // The draft belongs to the books that were saved. If books 1 and 2 were saved
                    // and book 3 is selected when the failure arrives, neither the error nor the
                    // form comes back.
                    if (!self || self->state_.selection() != selection) return;
                    self->error_->setText(qs(description));
                    self->error_->show();
                    // Nothing typed is lost: the form opens again on the user's draft.
                    if (!self->editing_) self->startEditing(draft);
                });
        }
    }
}

void SelectionInspector::refresh() {
    if (block_ && editing_ && block_ == form_.data()) return;  // the open form is not refreshed
    // Both describe the summary alone, so value() and chipTexts() return nothing while the form is
    // open.
    values_.clear();
    chips_.clear();
    if (editing_)
        form_ = new SelectionForm(draft_, static_cast<std::int64_t>(state_.selection().size()), [this] { save(); },
                                  [this] { cancel(); }, content_);
    swapBlock(block_, editing_ ? form_.data() : makeSummary(), column_, 0);
}

QWidget* SelectionInspector::makeSummary() {
    auto* summary = new QWidget(content_);
    summary->setObjectName("selectionSummary");
    auto* column = new QVBoxLayout(summary);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);
    const auto counted = inspector::count(static_cast<std::int64_t>(state_.selection().size()));
    count_ = plainLabel(counted + " Books Selected", summary);
    count_->setObjectName("selectionCount");
    auto font = count_->font();
    font.setPointSizeF(font.pointSizeF() * 1.25);
    font.setWeight(QFont::DemiBold);
    count_->setFont(font);
    column->addWidget(count_);

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(6);
    const std::pair<const char*, const catalog::SharedDetails::Value*> rows[] = {
        {"Authors", &shared_.authors},     {"Series", &shared_.series},     {"Publisher", &shared_.publisher},
        {"Published", &shared_.published}, {"Language", &shared_.language}};
    int row = 0;
    for (const auto& [name, value] : rows) {
        auto* label = plainLabel(name, summary);
        label->setWordWrap(false);
        setCaption(label);
        setSecondary(label);
        // Mixed is tested first, then a shared value; the dash means the books agree on having
        // none.
        const QString text = value->isMixed() ? QString("Mixed") : value->value() ? qs(*value->value()) : QString("\u2014");
        auto* shown = plainLabel(text, summary);
        setCaption(shown);
        if (value->isMixed()) setSecondary(shown);
        limitLines(shown, 2);
        grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignTop);
        grid->addWidget(shown, row, 1, Qt::AlignTop);
        // Guarded pointers, because the labels die with their summary when the next block replaces
        // it.
        values_.emplace_back(name, shown);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    if (!shared_.tags.empty()) {
        auto* area = new QWidget(summary);
        area->setStyleSheet(chipStyleSheet());
        auto* flow = new Flow(6, area);
        for (const auto& tag : shared_.tags) {
            const auto text = qs(tag.name) + " \u00b7 " + inspector::count(tag.books);
            flow->addWidget(makeChip(text, area, false));
            chips_ << text;
        }
        column->addWidget(area);
    }
    if (!state_.scope().is<BookFilter::Scope::RecentlyDeleted>()) {
        editButton_ = new QPushButton(buttonTitle("Edit " + counted + " Books\u2026"), summary);
        editButton_->setAutoDefault(false);
        editButton_->setToolTip("Edit Details (Ctrl+I)");
        WalkTargets::label(editButton_, "inspector: Edit");
        connect(editButton_, &QPushButton::clicked, this, &SelectionInspector::requestEdit);
        column->addWidget(editButton_, 0, Qt::AlignLeft);
    }
    return summary;
}

// Gives an empty string for an unknown row name, and for every row while the form is open.
QString SelectionInspector::value(const QString& row) const {
    for (const auto& [name, label] : values_)
        if (name == row && label) return label->text();
    return {};
}

QStringList SelectionInspector::chipTexts() const { return chips_; }

}  // namespace tomery::app
