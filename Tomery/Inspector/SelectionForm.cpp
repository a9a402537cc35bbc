/*
 * Edits one draft that stands for many books at once. Typing writes straight into the draft's
 * members, and the chip buttons change its removed and added tags, so save_ needs no step that
 * collects values from the widgets. The text lines are built once and stay, whereas the chips are
 * thrown away and rebuilt from the draft after each tag change. The Return key saves from the
 * detail lines, but in the tag line it saves only when nothing is typed there.
 */
#include "SelectionForm.hpp"

#include "EditingHeader.hpp"
#include "Flow.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "Metadata/TextTools.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace tomery::app {

using namespace inspector;

SelectionForm::SelectionForm(catalog::SelectionDraft& draft, std::int64_t count, std::function<void()> save,
                             std::function<void()> cancel, QWidget* parent)
    : EditingForm(std::move(save), std::move(cancel), parent), draft_(draft), count_(count) {
    setObjectName("selectionForm");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);
    const auto counted = inspector::count(count_);
    header_ = new EditingHeader("Editing " + counted + " Books", [this] { save_(); }, [this] { cancel_(); }, this);
    column->addWidget(header_);
    note_ = plainLabel("Changes apply to all " + counted + ". Fields left as Mixed stay as they are.", this);
    setCaption(note_);
    setSecondary(note_);
    column->addWidget(note_);

    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(7);
    const auto& original = draft_.original;
    // Each row ties a field to its label, the draft member it edits and the value the books had in
    // common. The order here is also the order in the grid and in fields_, so a new detail needs
    // only a new row.
    const struct {
        Field field;
        const char* label;
        std::string catalog::SelectionDraft::*member;
        const catalog::SharedDetails::Value* value;
    } rows[] = {{Field::authors, "Authors", &catalog::SelectionDraft::authors, &original.authors},
                {Field::series, "Series", &catalog::SelectionDraft::series, &original.series},
                {Field::publisher, "Publisher", &catalog::SelectionDraft::publisher, &original.publisher},
                {Field::published, "Published", &catalog::SelectionDraft::published, &original.published},
                {Field::language, "Language", &catalog::SelectionDraft::language, &original.language}};
    int row = 0;
    for (const auto& entry : rows) {
        auto* label = plainLabel(entry.label, this);
        label->setWordWrap(false);
        setSecondary(label);
        // Filled from the draft and not from the original values, so edits already in the draft
        // show.
        auto* line = new QLineEdit(qs(draft_.*entry.member), this);
        // Visible only while the line is empty. It depends on the original value, so it does not
        // change as the user types.
        line->setPlaceholderText(entry.value->isMixed() ? "Mixed" : "None");
        WalkTargets::label(line, QString("field: ") + entry.label);
        // textEdited reports only the user's typing, so text set by code is not written back to
        // the draft. The member pointer is copied because the table is gone once the constructor
        // returns.
        connect(line, &QLineEdit::textEdited, this,
                [this, member = entry.member](const QString& text) { draft_.*member = text.toStdString(); });
        connect(line, &QLineEdit::returnPressed, this, [this] { save_(); });
        grid->addWidget(label, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(line, row, 1);
        fields_.emplace_back(entry.field, line);
        ++row;
    }
    grid->setColumnStretch(1, 1);
    column->addLayout(grid);
    // field() searches fields_, so this has to follow the loop that fills it.
    setFirstField(field(Field::authors));

    auto* heading = plainLabel("Tags", this);
    setCaption(heading, true);
    setSecondary(heading);
    heading->setContentsMargins(0, 4, 0, 0);
    column->addWidget(heading);
    chipArea_ = new QWidget(this);
    chipArea_->setStyleSheet("QWidget#tagChip { border-radius: 9px; background: rgba(128, 128, 128, 0.12); }"
                             " QWidget#addedTagChip { border-radius: 9px; background: rgba(0, 122, 255, 0.15); }"
                             " QPushButton#chipButton { border: none; padding: 0; }");
    chips_ = new Flow(6, chipArea_);
    column->addWidget(chipArea_);
    // The draft may list fewer tags than the books have: with a tagCount of 60 and 50 listed, the
    // line reads "and 10 more". When all are listed, more_ is not created here.
    const auto beyond = original.tagCount - static_cast<std::int64_t>(original.tags.size());
    if (beyond > 0) {
        more_ = plainLabel("and " + inspector::count(beyond) + " more", this);
        setCaption(more_);
        setSecondary(more_);
        column->addWidget(more_);
    }
    auto* newTag = new QLineEdit(qs(draft_.newTag), this);
    newTag->setPlaceholderText("Add a tag to all, then Return");
    WalkTargets::label(newTag, "field: Add tag");
    connect(newTag, &QLineEdit::textEdited, this, [this](const QString& text) { draft_.newTag = text.toStdString(); });
    connect(newTag, &QLineEdit::returnPressed, this, [this] { submitNewTag(); });
    fields_.emplace_back(Field::newTag, newTag);
    column->addWidget(newTag);

    std::vector<QWidget*> order;
    // Follows the order of creation, so the tag line comes after the five details.
    for (const auto& [_, line] : fields_) order.push_back(line);
    finishColumn(column, order);
    // Needs chips_ and chipArea_, and shows any removals or additions the draft already holds.
    rebuildChips();
}

QLineEdit* SelectionForm::field(Field wanted) const {
    // Gives null for a field that was not added; the calls in this class ask only for ones the
    // constructor has added.
    for (const auto& [field, line] : fields_)
        if (field == wanted) return line;
    return nullptr;
}

void SelectionForm::submitNewTag() {
    // Blank text means there is no tag to add, so Return saves the form. With "poetry" typed,
    // Return adds the tag and the form stays open.
    if (metadata::text::trim(draft_.newTag, false).empty()) {
        save_();
        return;
    }
    draft_.addTypedTags();
    // Shows whatever addTypedTags() left in the draft, so the line and the draft agree again.
    field(Field::newTag)->setText(qs(draft_.newTag));
    rebuildChips();
}

void SelectionForm::rebuildChips() {
    // The old chips are hidden at once and deleted later; each layout item is ours to delete once
    // taken out.
    while (auto* item = chips_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Makes one chip for either kind of tag. `struck` marks an original tag due for removal and
    // `added` a new one; `act` is the change to the draft that the button makes.
    const auto chip = [this](const QString& text, bool struck, bool added, const QString& buttonName,
                             const char* symbol, std::function<void()> act) {
        auto* box = new QWidget(chipArea_);
        box->setObjectName(added ? "addedTagChip" : "tagChip");
        box->setAttribute(Qt::WA_StyledBackground);
        auto* row = new QHBoxLayout(box);
        row->setContentsMargins(8, 2, 4, 2);
        row->setSpacing(2);
        auto* label = plainLabel(text, box);
        label->setWordWrap(false);
        label->setObjectName("chipText");
        setCaption(label);
        if (struck) {
            auto font = label->font();
            font.setStrikeOut(true);
            label->setFont(font);
            setSecondary(label);
        }
        if (added) {
            auto palette = label->palette();
            palette.setColor(QPalette::WindowText, palette.color(QPalette::Highlight));
            label->setPalette(palette);
        }
        row->addWidget(label);
        auto* button = new QPushButton(box);
        button->setObjectName("chipButton");
        button->setFlat(true);
        button->setIcon(QIcon::fromTheme(symbol));
        // Stands in when the icon theme lacks the symbol: the return arrow for a struck tag, which
        // can be restored, and the cross for the others.
        if (button->icon().isNull()) button->setText(added || !struck ? QString::fromUtf8("\u00d7") : QString::fromUtf8("\u21a9"));
        button->setToolTip(buttonName);
        button->setAccessibleName(buttonName);
        button->setFixedSize(16, 16);
        connect(button, &QPushButton::clicked, this, [this, act = std::move(act)] {
            // The draft changes at once and the chips follow on the next turn, so in between they
            // still show the earlier state.
            act();
            // The chip that was clicked goes: rebuild once its click has ended.
            QTimer::singleShot(0, this, [this] { rebuildChips(); });
        });
        row->addWidget(button);
        chips_->addWidget(box);
        return button;
    };
    for (const auto& tag : draft_.original.tags) {
        const auto name = qs(tag.name);
        // A removed tag keeps its chip, struck through, so that a second click can restore it. For
        // a tag on 3 of 12 books the text ends in "3 of 12".
        const bool struck = draft_.removed.contains(tag.name);
        auto* button = chip(name + " \u00b7 " + inspector::count(tag.books) + " of " + inspector::count(count_), struck,
                            false, struck ? "Keep " + name : "Remove " + name + " from all",
                            struck ? "edit-undo" : "window-close", [this, name = tag.name] { draft_.toggleRemoved(name); });
        if (WalkTargets::isActive()) WalkTargets::label(button, "Remove tag " + name);
    }
    for (const auto& tag : draft_.added) {
        const auto name = qs(tag);
        // An added tag has no struck state: its button drops it from the draft and the chip
        // disappears. The callback holds its own copy of the tag, so it does not depend on the
        // list it changes.
        chip("+ " + name, false, true, QString::fromUtf8("Don\u2019t add ") + name, "window-close",
             [this, tag] { draft_.dropAdded(tag); });
    }
    // The number of chips may have changed, so the surrounding layout is told to ask for the
    // area's size again.
    chipArea_->updateGeometry();
}

QStringList SelectionForm::chipTexts() const {
    QStringList texts;
    // Reads the layout because replaced chips remain children of the area until they are deleted.
    for (int i = 0; i < chips_->count(); ++i)
        if (auto* box = chips_->itemAt(i)->widget())
            if (auto* label = box->findChild<QLabel*>("chipText")) texts << label->text();
    return texts;
}

QPushButton* SelectionForm::chipButton(const QString& accessibleName) const {
    for (int i = 0; i < chips_->count(); ++i)
        if (auto* box = chips_->itemAt(i)->widget())
            for (auto* button : box->findChildren<QPushButton*>())
                if (button->accessibleName() == accessibleName) return button;
    return nullptr;
}

}  // namespace tomery::app
