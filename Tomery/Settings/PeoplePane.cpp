/*
 * Lists the people of the library, lets the user add one, and picks who owns new books. The lists
 * come from PeopleQueries and the owner from the library settings model, and each signals its
 * changes. A change in the queries rebuilds the rows and the owner picker, while a settings change
 * touches only the picker. Adding happens in a separate sheet that sends the work to the workers
 * and, on success, moves the settings to the new person's page.
 */
#include "PeoplePane.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Metadata/TextTools.hpp"
#include "Metadata/WallClock.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QTextBoundaryFinder>

namespace tomery::app {

using catalog::SettingKeys;

namespace {

QLabel* captionLabel(const QString& text, QWidget* parent) { return secondaryLabel(text, parent, true); }

// An avatar, a name line over a detail line, and a trailing text.
QWidget* personLabel(const QString& avatarName, bool isSelf, const QString& name, const QString& detail,
                     const QString& trailing, QWidget* parent) {
    auto* label = new QWidget(parent);
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(new PersonAvatar(avatarName, isSelf, label));
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(plainLabel(name, label));
    auto* second = captionLabel(detail, label);
    // Keeps the detail on one line, so a long list of devices or likes does not make the row
    // taller.
    second->setWordWrap(false);
    column->addWidget(second);
    row->addLayout(column);
    row->addStretch(1);
    row->addWidget(captionLabel(trailing, label));
    return label;
}

}  // namespace

// The text is worked out once, from the static function of the same name, and serves both for
// painting and as the accessible name.
PersonAvatar::PersonAvatar(const QString& name, bool isSelf, QWidget* parent)
    : QWidget(parent), text_(text(name, isSelf)), isSelf_(isSelf) {
    setFixedSize(26, 26);
    setAccessibleName(text_);
}

// Gives "Y" for the user, whatever the name, and otherwise the first character in upper case:
// "anna" gives "A". An empty name gives an empty circle.
QString PersonAvatar::text(const QString& name, bool isSelf) {
    if (isSelf) return "Y";
    if (name.isEmpty()) return {};
    // Splitting by grapheme keeps a letter with its combining accent, or an emoji made of several
    // code points, in one piece. Taking the first QChar could cut it apart.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
    const auto end = graphemes.toNextBoundary();
    // toNextBoundary() returns -1 when it finds no boundary, and the whole name is used then.
    return name.left(end > 0 ? end : name.size()).toUpper();
}

void PersonAvatar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    // The user's own circle takes the highlight colour of the current palette, so it follows the
    // desktop theme. Everyone else's is grey.
    painter.setBrush(isSelf_ ? palette().color(QPalette::Highlight) : QColor(Qt::gray));
    painter.drawEllipse(rect());
    auto font = painter.font();
    font.setPointSize(12);
    font.setWeight(QFont::DemiBold);
    painter.setFont(font);
    painter.setPen(Qt::white);
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

AddPersonSheet::AddPersonSheet(SettingsContext context, QWidget* parent)
    : QDialog(parent), context_(std::move(context)) {
    setWindowTitle("Add a Person");
    // Blocks only the window the sheet belongs to, so other windows stay usable.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(360);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    auto* title = plainLabel("Add a Person", this);
    auto bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    auto* explanation = captionLabel("Someone whose books you keep in Tomery. They don\u2019t need to use it.", this);
    explanation->setWordWrap(true);
    column->addWidget(explanation);
    name_ = new QLineEdit(this);
    name_->setPlaceholderText("Name");
    name_->setAccessibleName("Name");
    WalkTargets::label(name_, "field: Person name");
    column->addWidget(name_);
    problem_ = problemLabel(this);
    problem_->hide();
    column->addWidget(problem_);
    auto* buttons = new QHBoxLayout();
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    // Push buttons in a dialog are auto-default, and one that has the focus takes over Return.
    // Turning this off leaves that role to Add.
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_);
    add_ = new QPushButton("Add", this);
    add_->setDefault(true);
    WalkTargets::label(add_, "Add");
    // Return in the field presses the default button, "Add".
    connect(add_, &QPushButton::clicked, this, &AddPersonSheet::add);
    buttons->addWidget(add_);
    column->addLayout(buttons);
    connect(name_, &QLineEdit::textChanged, this, &AddPersonSheet::updateButtons);
    // textChanged has not fired yet, so this call disables Add for the empty field.
    updateButtons();
}

// Lets an answer that arrives after the sheet is gone return without touching it.
AddPersonSheet::~AddPersonSheet() { *alive_ = false; }

// A name made only of white space counts as empty. add() repeats the same test, so the two must
// agree.
void AddPersonSheet::updateButtons() {
    add_->setEnabled(!metadata::text::trim(name_->text().toStdString(), false).empty());
}

// Hands the name as typed, untrimmed, to a worker and leaves the sheet open until the answer
// arrives. Without an engine or workers it does nothing.
void AddPersonSheet::add() {
    if (!context_.engine || !context_.workers) return;
    const auto name = name_->text().toStdString();
    if (metadata::text::trim(name, false).empty()) return;
    // The job works on copies and does not look at the flag, so a person is still added if the
    // sheet is closed meanwhile. Only the page change and the error text are dropped then.
    context_.workers->post([people = context_.engine->people(), gui = context_.gui, alive = alive_, name, this] {
        auto added = people->addPerson(name, "", metadata::secondsNow());
        // The result is split into plain values, of which just one is meaningful: an id on success
        // or a description on failure.
        auto answer = added ? std::optional<std::int64_t>(added->id) : std::nullopt;
        auto problem = added ? std::string() : added.error().description();
        gui->post([alive, answer, problem, this] {
            if (!*alive) return;
            if (answer) {
                // Closing a sheet marked delete-on-close only schedules its deletion, so this
                // object is still valid when settled is emitted below.
                accept();
                SettingsRoute::shared().setPage(SettingsPage::person(*answer));
            } else {
                problem_->setText(qs(problem));
                // The sheet stays open with the typed name, ready for another try.
                problem_->show();
            }
            emit settled();
        });
    });
}

PeoplePane::PeoplePane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent),
      context_(std::move(context)),
      library_(new LibrarySettingsModel(context_, this)),
      queries_(new PeopleQueries(context_, std::nullopt, this)) {
    auto* people = addSection("People");
    // The rows live in a widget of their own, so rebuildPeople() can replace them without
    // disturbing the form rows around it.
    peopleList_ = new QWidget(people);
    peopleLayout_ = new QVBoxLayout(peopleList_);
    peopleLayout_->setContentsMargins(0, 0, 0, 0);
    peopleLayout_->setSpacing(0);
    people->addRow(peopleList_);

    auto* nobody = new QWidget(people);
    auto* nobodyRow = new QHBoxLayout(nobody);
    nobodyRow->setContentsMargins(6, 4, 6, 4);
    nobodyRow->addWidget(new PersonAvatar("?", false, nobody), 0, Qt::AlignVCenter);
    auto* nobodyText = new QVBoxLayout();
    nobodyText->setSpacing(2);
    nobodyText->addWidget(plainLabel("Nobody yet", nobody));
    nobodyText->addWidget(captionLabel("Never copied to a device automatically", nobody));
    nobodyRow->addLayout(nobodyText);
    nobodyRow->addStretch(1);
    // A placeholder count, which rebuildPeople() replaces before the constructor ends.
    nobodyCount_ = captionLabel(booksText(0), nobody);
    nobodyRow->addWidget(nobodyCount_, 0, Qt::AlignVCenter);
    showNobody_ = new QPushButton("Show", nobody);
    WalkTargets::label(showNobody_, "Show Nobody Yet");
    connect(showNobody_, &QPushButton::clicked, this, [this] {
        catalog::BookFilter place;
        place.scope = catalog::BookFilter::Scope::nobody();
        context_.showInLibrary(place);
    });
    nobodyRow->addWidget(showNobody_, 0, Qt::AlignVCenter);
    people->addRow(nobody);

    auto* adding = new QWidget(people);
    auto* addingRow = new QHBoxLayout(adding);
    addingRow->setContentsMargins(0, 0, 0, 0);
    addPerson_ = new QPushButton("Add Person\u2026", adding);
    WalkTargets::label(addPerson_, "Add Person\u2026");
    connect(addPerson_, &QPushButton::clicked, this, [this] { startAdding(); });
    addingRow->addWidget(addPerson_);
    addingRow->addStretch(1);
    people->addRow(adding);
    people->setFooter("A book can belong to several people, and then it\u2019s shared. Each device belongs to one "
                      "person. You manage everyone\u2019s books here: nobody else needs to use Tomery.");

    auto* newBooks = addSection("New Books");
    owner_ = new QComboBox(newBooks);
    WalkTargets::label(owner_, "New books belong to");
    connect(owner_, &QComboBox::activated, this, [this](int index) {
        // The item's data is the person's id, with 0 standing for nobody. activated fires only for
        // the user's choices, so refilling the picker does not write the setting.
        library_->intBinding(SettingKeys::newBookOwner()).set(owner_->itemData(index).toLongLong());
    });
    newBooks->addRow("New books belong to",
                     "For books you add by hand. Your assistant says whose a book is when it adds one.", owner_);
    newBooks->setFooter("Books that belong to nobody yet wait under Nobody Yet in the library sidebar until you, or "
                        "your assistant, assign them.");

    // The owner picker lists the same people as the rows, so both are redone when the queries
    // change.
    connect(queries_, &PeopleQueries::changed, this, [this] {
        rebuildPeople();
        refreshOwner();
    });
    connect(library_, &LibrarySettingsModel::changed, this, &PeoplePane::refreshOwner);
    rebuildPeople();
    refreshOwner();
}

// Only exactly 1 takes the singular, so 0 gives "0 books". The number is grouped as the locale
// does it, "1,200 books" in US English.
QString PeoplePane::booksText(std::int64_t count) {
    return QLocale().toString(static_cast<qlonglong>(count)) + (count == 1 ? " book" : " books");
}

// Device names come first, in the order given, then the likes. A person with a device named Reader
// who likes mysteries gets "Reader · likes mysteries", and with neither the line is "nothing
// written yet".
QString PeoplePane::detailLine(const catalog::PersonCount& person,
                               const std::vector<catalog::DeviceSummary>& devices) {
    QStringList parts;
    for (const auto& device : devices)
        if (device.personID && *device.personID == person.id) parts << qs(device.name);
    const auto likes = metadata::text::trim(person.likes);
    parts << (likes.empty() ? QString("nothing written yet") : "likes " + qs(std::string(likes)));
    return parts.join(" \u00B7 ");
}

// The shared part is left out at zero: 12 books with 3 shared give "12 books · 3 shared", and
// without any just "12 books".
QString PeoplePane::countLine(const catalog::PersonCount& person) {
    auto line = booksText(person.books);
    if (person.shared >= 1) line += " \u00B7 " + QLocale().toString(static_cast<qlonglong>(person.shared)) + " shared";
    return line;
}

// Closes a sheet opened earlier, so at most one is up. open() returns at once, unlike exec(), and
// the caller gets the new sheet while it is showing.
AddPersonSheet* PeoplePane::startAdding() {
    if (sheet_) sheet_->close();
    sheet_ = new AddPersonSheet(context_, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
    return sheet_;
}

void PeoplePane::rebuildPeople() {
    // deleteLater() waits for the event loop, so the old rows are hidden first or they would show
    // beside the new ones. The delay also spares a row that is still handling an event.
    for (auto* row : rows_) {
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    const auto& nobody = queries_->nobody();
    nobodyCount_->setText(booksText(nobody.empty() ? 0 : nobody.front().books));
    // The link rows need a preference store by reference. Without one the list stays empty, though
    // the count above is already up to date.
    if (!context_.preferences) return;
    for (const auto& person : queries_->people()) {
        // The user is shown as "You", while the avatar and the walk label still receive the stored
        // name.
        const auto name = person.isSelf ? QString("You") : qs(person.name);
        auto* label = personLabel(qs(person.name), person.isSelf, name, detailLine(person, queries_->devices()),
                                  countLine(person), peopleList_);
        auto* row = new SettingsLinkRow(*context_.preferences, SettingsPage::person(person.id),
                                        "person: " + qs(person.name), label, peopleList_);
        row->setAccessibleName(name);
        peopleLayout_->addWidget(row);
        rows_.push_back(row);
    }
}

// Refills the picker from scratch, because names, people and the stored owner may all have
// changed.
void PeoplePane::refreshOwner() {
    const auto stored = library_->snapshot().value(SettingKeys::newBookOwner());
    // clear() and the first addItem() change the current index, and the blocker hides these
    // passing states from listeners.
    const QSignalBlocker quiet(owner_);
    owner_->clear();
    owner_->addItem("Nobody Yet", qlonglong(0));
    bool listed = stored == 0;
    for (const auto& person : queries_->people()) {
        owner_->addItem(person.isSelf ? QString("You") : qs(person.name), qlonglong(person.id));
        listed = listed || person.id == stored;
    }
    // A stored owner who is no longer listed shows as such rather than as someone else.
    if (!listed && !queries_->people().empty()) owner_->addItem(QString("Unknown (%1)").arg(stored), qlonglong(stored));
    // With a stored owner of 7 and an empty list of people, findData() returns -1 and the picker
    // shows no choice. It fills in when the queries report people.
    owner_->setCurrentIndex(owner_->findData(qlonglong(stored)));
}

}  // namespace tomery::app
