/*
 * Shows and edits one book's owners, with each change going round through the store instead of
 * straight into the widgets. The observations started in follow() fill owners_ and people_; a
 * different owner list makes rebuild() redraw the chips, note and Undo button, while people_ is
 * read only when the menu opens. A menu choice or Undo posts a store call to the workers, and its
 * outcome returns through the GUI executor to ended(). That last step handles just the error, so
 * changed owners appear once the observation delivers them.
 */
#include "BelongsToSection.hpp"

#include "Flow.hpp"
#include "InspectorHeading.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"

#include "Tomery/Settings/PeoplePane.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/BookRelatedRows.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Metadata/RelativeDates.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QMenu>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookOwnerChip;
using inspector::qs;

namespace {

// Chips, note and menu all take their wording from here, so the self person reads the same in
// each.
QString titleOf(bool isSelf, const std::string& name) { return isSelf ? QStringLiteral("You") : qs(name); }

// The avatar sits flush with the left edge, and the 10 px corner radius is half its 20 px height,
// so the rounded end fits around it. chipTitles() finds the label by the object name
// "ownerChipName", so the two must change together.
QWidget* chip(const BookOwnerChip& owner, QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setObjectName("ownerChip");
    frame->setStyleSheet("#ownerChip { background: palette(midlight); border-radius: 10px; }");
    auto* row = new QHBoxLayout(frame);
    row->setContentsMargins(0, 0, 8, 0);
    row->setSpacing(4);
    auto* avatar = new PersonAvatar(qs(owner.name), owner.isSelf, frame);
    avatar->setFixedSize(20, 20);
    row->addWidget(avatar);
    auto* name = new QLabel(titleOf(owner.isSelf, owner.name), frame);
    name->setObjectName("ownerChipName");
    name->setTextFormat(Qt::PlainText);
    inspector::setCaption(name);
    row->addWidget(name);
    WalkTargets::label(frame, "owner: " + titleOf(owner.isSelf, owner.name));
    return frame;
}

}  // namespace

// Owners without a batch are passed over because Undo works on a batch id; a result therefore
// always carries one. The strict comparison settles ties: with times 5, 9 and 9, the second owner
// is returned.
std::optional<BookOwnerChip> BelongsToSection::latestAutomaticChange(const std::vector<BookOwnerChip>& owners) {
    std::optional<BookOwnerChip> latest;
    for (const auto& owner : owners) {
        if (owner.assignedBy == "user" || !owner.batchID) continue;
        if (!latest || owner.assignedAt > latest->assignedAt) latest = owner;
    }
    return latest;
}

// Two owners, one of them the self person added by a device, give "Shared. You added by a device
// on", the date and a dot that leads over to the Undo button in the same row. A single owner set
// by the user gives no note, which hides that row.
std::optional<QString> BelongsToSection::ownerNote(const std::vector<BookOwnerChip>& owners) {
    QStringList parts;
    if (owners.size() >= 2) parts << "Shared.";
    if (const auto latest = latestAutomaticChange(owners))
        parts << titleOf(latest->isSelf, latest->name) + " added by " +
                     (latest->assignedBy == "device" ? "a device" : "your assistant") + " on " +
                     qs(metadata::text::shortRelativeDate(latest->assignedAt)) + " ·";
    if (parts.isEmpty()) return std::nullopt;
    return parts.join(' ');
}

BelongsToSection::BelongsToSection(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent)
    : QWidget(parent), id_(id), environment_(std::move(environment)) {
    setObjectName("belongsToSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    auto* heading = new QHBoxLayout;
    heading->addWidget(new InspectorHeading("Belongs to", this), 0, Qt::AlignVCenter);
    heading->addStretch(1);
    peopleButton_ = new QToolButton(this);
    peopleButton_->setIcon(symbolIcon("person.badge.plus"));
    peopleButton_->setAutoRaise(true);
    peopleButton_->setPopupMode(QToolButton::InstantPopup);
    peopleButton_->setStyleSheet("QToolButton::menu-indicator { image: none; }");
    peopleButton_->setToolTip("Change whose this book is");
    WalkTargets::label(peopleButton_, "Change owners");
    menu_ = new QMenu(peopleButton_);
    peopleButton_->setMenu(menu_);
    // Filling the menu just before it shows keeps its check marks in step with owners_ without
    // rebuilding it on each delivery.
    connect(menu_, &QMenu::aboutToShow, this, &BelongsToSection::peopleMenu);
    heading->addWidget(peopleButton_, 0, Qt::AlignVCenter);
    column->addLayout(heading);

    chips_ = new QWidget(this);
    chips_->setObjectName("ownerChips");
    new Flow(6, chips_);
    column->addWidget(chips_);
    noteRow_ = new QWidget(this);
    auto* noteRow = new QHBoxLayout(noteRow_);
    noteRow->setContentsMargins(0, 0, 0, 0);
    noteRow->setSpacing(4);
    note_ = inspector::plainLabel({}, noteRow_);
    note_->setObjectName("ownerNote");
    inspector::setCaption(note_);
    inspector::setSecondary(note_);
    noteRow->addWidget(note_);
    undo_ = new QPushButton("Undo", noteRow_);
    undo_->setFlat(true);
    undo_->setCursor(Qt::PointingHandCursor);
    undo_->setStyleSheet("QPushButton { color: palette(highlight); border: none; padding: 0; }");
    inspector::setCaption(undo_);
    WalkTargets::label(undo_, "Undo owner change");
    undo_->setAccessibleName("Undo");
    noteRow->addWidget(undo_);
    noteRow->addStretch(1);
    column->addWidget(noteRow_);
    // The batch is looked up at the click, so Undo acts on the owners held then and not on those
    // present when the button was created.
    connect(undo_, &QPushButton::clicked, this, [this] {
        if (const auto latest = latestAutomaticChange(owners_); latest && latest->batchID) undoChange(*latest->batchID);
    });
    empty_ = inspector::plainLabel(nobodyText, this);
    empty_->setObjectName("noOwners");
    inspector::setCaption(empty_);
    inspector::setSecondary(empty_);
    column->addWidget(empty_);
    error_ = inspector::errorLabel(this);
    column->addWidget(error_);
    // Drawing the empty state first gives the widgets a valid look until owners arrive, or for
    // good when there are no queries to follow.
    rebuild();
    follow();
}

// Clearing the flag makes results still on their way skip this object. The observation callbacks
// hold a bare pointer to it, so their handles are let go here, while the widgets and lists they
// use still exist.
BelongsToSection::~BelongsToSection() {
    *alive_ = false;
    ownersHandle_ = {};
    peopleHandle_ = {};
}

void BelongsToSection::follow() {
    auto& queries = environment_.queries;
    if (!queries) return;
    using Owners = catalog::BookRelatedRows<BookOwnerChip>;
    using People = catalog::FixedSQLRequest<catalog::Person>;
    auto onOwners = [this](const ViewQueries::Result<Owners>& result) {
        // A failed result keeps the last good list. An unchanged one stops here too, so a first
        // delivery of no owners neither redraws nor emits ownersChanged.
        if (!result || **result == owners_) return;
        owners_ = **result;
        rebuild();
        emit ownersChanged();
    };
    ownersHandle_ = queries->follow(queries->key(Owners(id_), queries->scheduler()),
                                    std::function<void(const ViewQueries::Result<Owners>&)>(onOwners),
                                    std::function<void(const ViewQueries::Result<Owners>&)>(onOwners));
    auto onPeople = [this](const ViewQueries::Result<People>& result) {
        if (result) people_ = **result;
    };
    peopleHandle_ = queries->follow(
        queries->key(People(catalog::WindowQueries::people()), queries->scheduler()),
        std::function<void(const ViewQueries::Result<People>&)>(onPeople),
        std::function<void(const ViewQueries::Result<People>&)>(onPeople));
}

void BelongsToSection::rebuild() {
    auto* flow = chips_->layout();
    // takeAt hands over the layout item but not its widget, which stays a child of chips_. Hiding
    // it at once keeps the old chip from showing beside the new ones until deleteLater takes
    // effect.
    while (auto* item = flow->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    for (const auto& owner : owners_) flow->addWidget(chip(owner, chips_));
    chips_->setVisible(!owners_.empty());
    const auto note = owners_.empty() ? std::nullopt : ownerNote(owners_);
    note_->setText(note.value_or(QString()));
    const auto latest = latestAutomaticChange(owners_);
    // Undo can be hidden while the note shows: two owners both set by the user give "Shared." with
    // nothing to undo.
    undo_->setVisible(latest && latest->batchID);
    noteRow_->setVisible(note.has_value());
    empty_->setVisible(owners_.empty());
}

QMenu* BelongsToSection::peopleMenu() {
    menu_->clear();
    for (const auto& person : people_) {
        const bool owns = std::ranges::any_of(owners_, [&](const BookOwnerChip& o) { return o.id == person.id; });
        auto* action = menu_->addAction(inspector::buttonTitle(titleOf(person.isSelf, person.name)));
        action->setCheckable(true);
        action->setChecked(owns);
        // The ownership shown in the menu is captured with the person's id, so choosing a checked
        // name removes that owner and an unchecked one adds it, even if a delivery arrives while
        // the menu is open.
        connect(action, &QAction::triggered, this, [this, id = person.id, owns] { toggleOwner(id, owns); });
    }
    return menu_;
}

// Walking the layout instead of the children of chips_ leaves out old chips that still await
// deletion.
QStringList BelongsToSection::chipTitles() const {
    QStringList out;
    auto* flow = chips_->layout();
    for (int i = 0; i < flow->count(); ++i)
        if (auto* chip = flow->itemAt(i)->widget())
            if (auto* label = chip->findChild<QLabel*>("ownerChipName")) out << label->text();
    return out;
}

void BelongsToSection::ended(const std::optional<std::string>& error) {
    if (error) {
        error_->setText(qs(*error));
        error_->show();
    } else {
        error_->hide();
    }
    emit changeEnded();
}

// Everything the worker needs, including the time, is copied on the GUI thread before posting, so
// the job never reads this widget from another thread. Without an engine or either executor
// nothing happens, and changeEnded is not emitted.
void BelongsToSection::toggleOwner(std::int64_t personID, bool isOwner) {
    const auto* engine = environment_.engine;
    if (!engine || !environment_.workers || !environment_.gui) return;
    environment_.workers->post([people = engine->people(), gui = environment_.gui, alive = alive_, self = this,
                                book = id_, personID, isOwner, at = environment_.now()] {
        auto changed = people->recordOwnerBatch({book}, {personID},
                                                isOwner ? catalog::OwnerChange::remove : catalog::OwnerChange::add,
                                                catalog::OwnerSource::user, std::nullopt, at);
        std::optional<std::string> error;
        if (!changed) error = changed.error().description();
        // The flag is shared, so it outlives the section, and it is both cleared and tested on the
        // GUI thread. The bare pointer may be used only after that test.
        gui->post([alive, self, error] {
            if (*alive) self->ended(error);
        });
    });
}

// Follows the same path as toggleOwner, but takes back the whole batch, which can cover more than
// the owner named in the note.
void BelongsToSection::undoChange(std::int64_t batchID) {
    const auto* engine = environment_.engine;
    if (!engine || !environment_.workers || !environment_.gui) return;
    environment_.workers->post([people = engine->people(), gui = environment_.gui, alive = alive_, self = this, batchID,
                                at = environment_.now()] {
        auto undone = people->undoOwnerBatch(batchID, at);
        std::optional<std::string> error;
        if (!undone) error = undone.error().description();
        gui->post([alive, self, error] {
            if (*alive) self->ended(error);
        });
    });
}

}  // namespace tomery::app
