/*
 * Shows one book's stored read state and turns clicks into book commands. A segment goes from the
 * picker through choose() and commandFor() to run(), while the button under the note calls run()
 * directly. Neither path writes to readState_; only setReadState() does, and it then rebuilds
 * everything below the picker. The picker itself lives as long as the control, but the details and
 * the button in them are replaced at each rebuild, so pointers to them must not be kept.
 */
#include "ReadStateControl.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Metadata/RelativeDates.hpp"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::ReadState;
using Command = BookCommands::Command;

namespace {

QString dateText(const std::optional<double>& at) {
    // A missing date still fills its grid cell with a dash, so the row keeps its label and value.
    return at ? QString::fromStdString(metadata::text::shortRelativeDate(*at)) : QStringLiteral("—");
}

QLabel* caption(const QString& text, QWidget* parent, bool secondary = false) {
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    inspector::setCaption(label);
    if (secondary) inspector::setSecondary(label);
    return label;
}

}  // namespace

std::optional<Command> ReadStateControl::commandFor(ReadState chosen, ReadState shown) {
    if (chosen == shown) return std::nullopt;
    switch (chosen) {
    case ReadState::read: return Command::markRead;
    case ReadState::reading: return Command::markReading;
    case ReadState::unread: return Command::markUnread;
    }
    // Reached only by a value outside the three states, which then runs no command.
    return std::nullopt;
}

ReadStateControl::ReadStateControl(catalog::ReadStateSnapshot readState, PeopleSectionsEnvironment environment,
                                   QWidget* parent)
    : QWidget(parent), readState_(readState), environment_(std::move(environment)) {
    setObjectName("readStateControl");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    picker_ = new SegmentedPicker(this);
    picker_->addSegment("Unread", static_cast<int>(ReadState::unread));
    picker_->addSegment("Reading", static_cast<int>(ReadState::reading));
    picker_->addSegment("Read", static_cast<int>(ReadState::read));
    WalkTargets::label(picker_, "Read state");
    // The segment tags are the ReadState values themselves, so the cast here undoes the one made
    // when the segments were added.
    connect(picker_, &SegmentedPicker::chosen, this, [this](int tag) { choose(static_cast<ReadState>(tag)); });
    column->addWidget(picker_, 0, Qt::AlignLeft);
    rebuild();
}

void ReadStateControl::setReadState(const catalog::ReadStateSnapshot& readState) {
    // An equal snapshot stops here, so a refresh that changes nothing does not replace a button
    // the user may be about to press.
    if (readState == readState_) return;
    readState_ = readState;
    rebuild();
}

void ReadStateControl::choose(ReadState state) {
    // The segments show the stored state only; a change shows once the catalog has it.
    picker_->setCurrent(static_cast<int>(readState_.state));
    // With "Unread" stored, a click on "Reading" first puts the picker back on "Unread" and then
    // runs markReading; the picker moves when setReadState() brings the new state. A click on the
    // stored segment runs nothing.
    if (auto command = commandFor(state, readState_.state)) run(*command);
}

void ReadStateControl::run(Command command) {
    if (!environment_.engine || !environment_.commands) return;
    environment_.commands->run(command, {readState_.bookID});
}

void ReadStateControl::rebuild() {
    picker_->setCurrent(static_cast<int>(readState_.state));
    // Deletion waits for the event loop, because a rebuild may come while the old button's click
    // is still being handled; hiding takes the old details off the screen at once.
    if (details_) {
        details_->hide();
        details_->deleteLater();
    }
    // The button belongs to the old details, so the pointer is cleared before they go. It stays
    // null unless the new state was set by hand.
    letDevicesDecide_ = nullptr;
    details_ = new QWidget(this);
    auto* column = new QVBoxLayout(details_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    // An unread book gets no dates, one being read gets the "Started" row, and a read one gets
    // "Finished" as well.
    if (readState_.state != ReadState::unread) {
        auto* grid = new QGridLayout;
        grid->setHorizontalSpacing(8);
        grid->setVerticalSpacing(3);
        grid->addWidget(caption("Started", details_, true), 0, 0, Qt::AlignRight | Qt::AlignBaseline);
        grid->addWidget(caption(dateText(readState_.startedAt), details_), 0, 1, Qt::AlignLeft | Qt::AlignBaseline);
        if (readState_.state == ReadState::read) {
            grid->addWidget(caption("Finished", details_, true), 1, 0, Qt::AlignRight | Qt::AlignBaseline);
            grid->addWidget(caption(dateText(readState_.finishedAt), details_), 1, 1, Qt::AlignLeft | Qt::AlignBaseline);
        }
        grid->setColumnStretch(1, 1);
        column->addLayout(grid);
    }
    if (readState_.byHand) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        auto* note = caption("Set by hand. Devices and Amazon leave it alone.", details_, true);
        note->setWordWrap(true);
        row->addWidget(note, 1);
        letDevicesDecide_ = new QPushButton("Let Devices Decide", details_);
        letDevicesDecide_->setFlat(true);
        letDevicesDecide_->setCursor(Qt::PointingHandCursor);
        letDevicesDecide_->setStyleSheet("QPushButton { color: palette(highlight); border: none; padding: 0; }");
        inspector::setCaption(letDevicesDecide_);
        WalkTargets::label(letDevicesDecide_, "inspector: Let Devices Decide");
        letDevicesDecide_->setAccessibleName("Let Devices Decide");
        connect(letDevicesDecide_, &QPushButton::clicked, this, [this] { run(Command::followDevices); });
        row->addWidget(letDevicesDecide_, 0, Qt::AlignTop);
        column->addLayout(row);
    }
    // An unread book that was not set by hand leaves the column empty; hiding the widget keeps it
    // from taking up spacing under the picker.
    details_->setVisible(column->count() > 0);
    static_cast<QVBoxLayout*>(layout())->addWidget(details_);
}

QStringList ReadStateControl::dates() const {
    QStringList out;
    if (!details_) return out;
    // The search goes through nested layouts, so it finds the grid inside the details' column. An
    // unread book has no grid and gives an empty list; a read one gives four texts, each label
    // followed by its value.
    auto* grid = details_->findChild<QGridLayout*>();
    if (!grid) return out;
    for (int row = 0; row < grid->rowCount(); ++row)
        for (int col = 0; col < 2; ++col)
            if (auto* item = grid->itemAtPosition(row, col))
                if (auto* label = qobject_cast<QLabel*>(item->widget())) out << label->text();
    return out;
}

}  // namespace tomery::app
