/*
 * Lays out the edit form for a book's details and keeps draft_ in step with what is typed. Each
 * line edit is made by addLine, which ties it to one string member of the draft and records it in
 * fields_; the summary has its own editor, or a notice when it can't be edited here. Saving passes
 * no values along: the header button, Return in a line and Return in the summary all just call
 * save_, so the draft must already be current by then.
 */
#include "BookDetailsForm.hpp"

#include "EditingHeader.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/BookTable/LedgerCells.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextDocument>
#include <QVBoxLayout>

#include <algorithm>

namespace tomery::app {

using namespace inspector;

QString BookDetailsForm::tooLongNotice(std::int64_t bytes) {
    return "Too long to edit here (" + qs(ledger::fileSizeText(bytes)) + "). Ask your assistant to change it.";
}

BookDetailsForm::BookDetailsForm(catalog::BookDraft& draft, std::function<void()> save, std::function<void()> cancel,
                                 QWidget* parent)
    : EditingForm(std::move(save), std::move(cancel), parent), draft_(draft) {
    setObjectName("bookDetailsForm");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    header_ = new EditingHeader("Editing", [this] { save_(); }, [this] { cancel_(); }, this);
    column->addWidget(header_);

    auto* titleBlock = new QVBoxLayout;
    titleBlock->setSpacing(4);
    auto* titleLabel = plainLabel("Title", this);
    setCaption(titleLabel);
    setSecondary(titleLabel);
    titleBlock->addWidget(titleLabel);
    // Fields are recorded in the order of these addLine calls, and that order later becomes the
    // Tab order, so moving a call also moves its stop.
    auto* title = addLine(Field::title, &catalog::BookDraft::title, "field: Title", {});
    auto titleFont = title->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.25);
    titleFont.setWeight(QFont::DemiBold);
    titleFont.setStyleHint(QFont::Serif);
    titleFont.setFamilies({"serif"});
    title->setFont(titleFont);
    setFirstField(title);
    titleBlock->addWidget(title);
    column->addLayout(titleBlock);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(7);
    int row = 0;
    const auto addRow = [&](const QString& label, QWidget* control) {
        auto* text = plainLabel(label, this);
        text->setWordWrap(false);
        setSecondary(text);
        grid->addWidget(text, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(control, row, 1);
        ++row;
    };
    auto* authors = addLine(Field::authors, &catalog::BookDraft::authors, "field: Authors", "Separate with &");
    addRow("Authors", authors);
    auto* sortName = addLine(Field::sortName, &catalog::BookDraft::sortName, "field: Sort as", {});
    addRow("Sort as", sortName);
    // The suggestion is only a placeholder: it shows while "Sort as" is empty and is never written
    // into the draft.
    const auto suggest = [this, sortName] { sortName->setPlaceholderText(qs(draft_.suggestedSortName())); };
    suggest();
    // This must be connected after addLine has made its own connection to the same signal. Qt runs
    // slots in the order they were connected, so the draft already holds the new authors when the
    // suggestion is worked out.
    connect(authors, &QLineEdit::textEdited, this, suggest);
    auto* seriesRow = new QWidget(this);
    auto* seriesLayout = new QHBoxLayout(seriesRow);
    seriesLayout->setContentsMargins(0, 0, 0, 0);
    seriesLayout->setSpacing(6);
    seriesLayout->addWidget(addLine(Field::series, &catalog::BookDraft::series, "field: Series", "None"), 1);
    auto* number = addLine(Field::number, &catalog::BookDraft::number, "field: Number", "#");
    number->setFixedWidth(46);
    seriesLayout->addWidget(number);
    addRow("Series", seriesRow);
    addRow("Publisher", addLine(Field::publisher, &catalog::BookDraft::publisher, "field: Publisher", {}));
    addRow("Published",
           addLine(Field::published, &catalog::BookDraft::published, "field: Published", "YYYY or YYYY-MM-DD"));
    addRow("Language", addLine(Field::language, &catalog::BookDraft::language, "field: Language", "en"));
    addRow("ISBN", addLine(Field::isbn, &catalog::BookDraft::isbn, "field: ISBN", "None"));
    addRow("Tags", addLine(Field::tags, &catalog::BookDraft::tags, "field: Tags", "Separate with commas"));
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);

    auto* summaryBlock = new QVBoxLayout;
    summaryBlock->setSpacing(4);
    auto* summaryLabel = plainLabel("Summary", this);
    setCaption(summaryLabel);
    setSecondary(summaryLabel);
    summaryBlock->addWidget(summaryLabel);
    // When the summary isn't editable, summary_ stays null and this form leaves the draft's
    // summary text untouched. Code that uses summary_ has to allow for that or run only in this
    // branch.
    if (draft_.summaryEditable) {
        summary_ = new QPlainTextEdit(this);
        summary_->setPlainText(qs(draft_.summary));
        summary_->setPlaceholderText("None");
        // Without this, Tab would insert a tab character and the keyboard would be stuck in the
        // summary.
        summary_->setTabChangesFocus(true);
        summary_->installEventFilter(this);
        WalkTargets::label(summary_, "field: Summary");
        // textChanged also fires for text set by code, so it is connected after the initial
        // setPlainText; loading the form then writes nothing back. That is why the first
        // fitSummary call below is made by hand.
        connect(summary_, &QPlainTextEdit::textChanged, this, [this] {
            draft_.summary = summary_->toPlainText().toStdString();
            fitSummary();
        });
        summaryBlock->addWidget(summary_);
        fitSummary();
    } else {
        notice_ = plainLabel(tooLongNotice(draft_.summaryLength), this);
        notice_->setObjectName("summaryNotice");
        setCaption(notice_);
        setSecondary(notice_);
        summaryBlock->addWidget(notice_);
    }
    column->addLayout(summaryBlock);

    // Tab follows the layout; the header's buttons come after the fields.
    std::vector<QWidget*> order;
    for (const auto& [_, line] : fields_) order.push_back(line);
    if (summary_) order.push_back(summary_);
    finishColumn(column, order);
}

// Passing a pointer to member lets one function serve every line. textEdited fires only for the
// user's edits, so a setText from code would change the line but not the draft.
QLineEdit* BookDetailsForm::addLine(Field field, std::string catalog::BookDraft::*member, const QString& label,
                                    const QString& placeholder) {
    auto* line = new QLineEdit(qs(draft_.*member), this);
    line->setPlaceholderText(placeholder);
    line->setClearButtonEnabled(false);
    WalkTargets::label(line, label);
    connect(line, &QLineEdit::textEdited, this, [this, member](const QString& text) { draft_.*member = text.toStdString(); });
    connect(line, &QLineEdit::returnPressed, this, [this] { save_(); });
    fields_.emplace_back(field, line);
    return line;
}

// The summary has no entry in fields_, so it can't be found here; a field that was not added gives
// null.
QLineEdit* BookDetailsForm::field(Field wanted) const {
    for (const auto& [field, line] : fields_)
        if (field == wanted) return line;
    return nullptr;
}

void BookDetailsForm::fitSummary() {
    // At least 4 lines, at most 10; it grows with its text.
    const QFontMetrics metrics(summary_->font());
    // For a plain text edit the document's height counts lines, not pixels, so it can be clamped
    // directly: 2 lines give 4, 7 stay 7, and 25 give 10, with the rest reached by scrolling.
    const int lines = std::clamp(static_cast<int>(summary_->document()->size().height()), 4, 10);
    // Frame and document margin count twice, for top and bottom. With a frame of 1, a margin of 4
    // and a line spacing of 16, 7 lines need 7 * 16 + 10 = 122 pixels.
    const int frame = 2 * summary_->frameWidth() + static_cast<int>(summary_->document()->documentMargin() * 2);
    summary_->setFixedHeight(lines * metrics.lineSpacing() + frame);
}

// Makes Return in the summary save as it does in the single lines. Returning true keeps the key
// from also adding a line break; with Shift held it passes through, and the editor starts a new
// line.
bool BookDetailsForm::eventFilter(QObject* watched, QEvent* event) {
    if (watched == summary_ && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) && !(key->modifiers() & Qt::ShiftModifier)) {
            save_();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

}  // namespace tomery::app
