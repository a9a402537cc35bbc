/*
 * Lays out one person's page once and then refills it from the observed queries. refresh() runs on
 * each change of the queries or of the connected devices and sets every text, count and visibility
 * again, so it must stay harmless to repeat. Typing takes the other way: the fields remember what
 * was typed and hand it to write(), which queues the store call away from the GUI thread. Removal
 * goes from ask(), which confirms, to remove(), which leaves the page before the store is called.
 */
#include "PersonPage.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Metadata/TextTools.hpp"

#include <QHBoxLayout>
#include <QLocale>

namespace tomery::app {

namespace {

// A books row: the label, space, the count and a "Show" button.
QWidget* booksRow(QWidget* parent, QLabel*& label, QLabel*& count, QPushButton*& show) {
    // The three reference parameters are outputs: the constructor passes its own member pointers,
    // which are unset until this returns. Qt's parent owns the widgets.
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    label = plainLabel({}, row);
    layout->addWidget(label);
    layout->addStretch(1);
    count = secondaryLabel({}, row, false);
    layout->addWidget(count);
    show = new QPushButton("Show", row);
    layout->addWidget(show);
    return row;
}

}  // namespace

// The ending depends on the device count. For Ann with no device the note stops after "Nobody
// Yet."; with one device, Oasis, it names Oasis; with two or more it says "their devices" without
// names.
QString PersonPage::removalNote(const QString& name, const std::vector<catalog::DeviceSummary>& devices) {
    auto note = name + "\u2019s books stay in the library. Books only " + name + " had go to Nobody Yet";
    if (devices.empty()) return note + ".";
    if (devices.size() == 1)
        return note + ", and " + qs(devices.front().name) + " belongs to nobody until you choose someone.";
    return note + ", and their devices belong to nobody until you choose someone.";
}

// The parameter is moved into context_ first, so everything after it, including the creation of
// queries_, has to read the member.
PersonPage::PersonPage(std::int64_t id, SettingsContext context, QWidget* parent)
    : SettingsForm(parent), id_(id), context_(std::move(context)),
      queries_(new PeopleQueries(context_, id, this)) {
    // The call captures the store rather than the page, since it runs on the write queue and may
    // still run after the page is gone. Without an engine update_ stays empty and write() does
    // nothing.
    if (context_.engine)
        update_ = [people = context_.engine->people()](std::int64_t person, const std::optional<std::string>& name,
                                                       const std::optional<std::string>& likes) {
            return people->updatePerson(person, name, likes);
        };
    if (context_.workers) writes_ = std::make_shared<catalog::SerialExecutor>(context_.workers);

    title_ = addTitle();

    details_ = addSection();
    name_ = new QLineEdit(details_);
    WalkTargets::label(name_, "field: Name");
    // textEdited fires for the user's edits but not for setText(), so refresh() can fill the field
    // without causing a write. A blank name is remembered but not written: clearing "Ann" leaves
    // the field empty and "Ann" stored. Trimming serves the test only; the text is written as
    // typed.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        typedName_ = text;
        const auto typed = text.toStdString();
        if (!metadata::text::trimSpacesAndTabs(typed).empty()) write(typed, std::nullopt);
    });
    details_->addRow("Name", name_);
    auto* likesBlock = new QWidget(details_);
    auto* likesColumn = new QVBoxLayout(likesBlock);
    likesColumn->setContentsMargins(0, 0, 0, 0);
    likesColumn->setSpacing(6);
    likesLabel_ = plainLabel({}, likesBlock);
    likesColumn->addWidget(likesLabel_);
    auto* explanation = secondaryLabel(
        "In your own words. Your assistant and Tomery\u2019s AI read this to decide whose new books are.", likesBlock,
        true);
    explanation->setWordWrap(true);
    likesColumn->addWidget(explanation);
    likes_ = new QPlainTextEdit(likesBlock);
    likes_->setMinimumHeight(70);
    likes_->setAccessibleName("Likes");
    WalkTargets::label(likes_, "field: Likes");
    // textChanged also fires when refresh() calls setPlainText(), hence the settingLikes_ check.
    // Unlike the name, empty likes are written, so that they can be cleared.
    connect(likes_, &QPlainTextEdit::textChanged, this, [this] {
        if (settingLikes_) return;
        typedLikes_ = likes_->toPlainText();
        write(std::nullopt, typedLikes_->toStdString());
    });
    likesColumn->addWidget(likes_);
    details_->addRow(likesBlock);

    devices_ = addSection("Devices");
    deviceList_ = new DeviceRowList(devices_);
    devices_->addRow(deviceList_);
    devices_->setFooter({});

    books_ = addSection("Books");
    books_->addRow(booksRow(books_, booksLabel_, booksCount_, showBooks_));
    books_->addRow(booksRow(books_, sharedLabel_, sharedCount_, showShared_));
    sharedLabel_->setText("Shared");
    // The lambda is local, so both slots below keep their own copy of it. Each click starts from a
    // fresh filter limited to this person; only the search text differs.
    const auto show = [this](std::string search) {
        catalog::BookFilter place;
        place.scope = catalog::BookFilter::Scope::person(id_);
        place.search = std::move(search);
        context_.showInLibrary(place);
    };
    connect(showBooks_, &QPushButton::clicked, this, [show] { show({}); });
    connect(showShared_, &QPushButton::clicked, this, [show] { show("owner:shared"); });
    WalkTargets::label(showShared_, "Show Shared");

    removal_ = addSection();
    auto* removalRow = new QWidget(removal_);
    auto* removalLayout = new QHBoxLayout(removalRow);
    removalLayout->setContentsMargins(0, 0, 0, 0);
    auto* removalText = new QVBoxLayout();
    removalText->setSpacing(2);
    removalTitle_ = plainLabel({}, removalRow);
    removalText->addWidget(removalTitle_);
    removalNote_ = secondaryLabel({}, removalRow, true);
    removalNote_->setWordWrap(true);
    removalText->addWidget(removalNote_);
    removalLayout->addLayout(removalText, 1);
    removeButton_ = new QPushButton(removalRow);
    connect(removeButton_, &QPushButton::clicked, this, &PersonPage::ask);
    removalLayout->addWidget(removeButton_);
    removal_->addRow(removalRow);

    // Connected before the first refresh(). That first call normally finds no person yet and hides
    // the sections until a delivery brings one.
    connect(queries_, &PeopleQueries::changed, this, &PersonPage::refresh);
    if (context_.connected) connect(context_.connected.get(), &ConnectedDevices::changed, this, &PersonPage::refresh);
    refresh();
}

// Replies of queued writes check alive_ before they touch the page. The flag is cleared and read
// on the GUI thread, so a reply can't see the page half destroyed.
PersonPage::~PersonPage() {
    *alive_ = false;
    // The last item holds the queue: what was typed just before leaving is still written.
    if (writes_) writes_->post([keep = writes_] {});
}

// One of the two arguments is set and the other is nullopt, which marks the field this write is
// not about.
void PersonPage::write(std::optional<std::string> name, std::optional<std::string> likes) {
    if (!context_.engine || !writes_ || !update_) return;
    // The task takes copies of the call, the id and the texts, so the queue reads no member of the
    // page. `this` is only carried along for the reply.
    writes_->post([update = update_, id = id_, name = std::move(name), likes = std::move(likes), gui = context_.gui,
                   alive = alive_, this] {
        // Refusals leave the stored values; the field keeps what was typed.
        (void)update(id, name, likes);
        gui->post([alive, this] {
            if (*alive) emit written();
        });
    });
}

void PersonPage::refresh() {
    const auto& person = queries_->person();
    // Hides everything both before the first delivery and after the person's row has disappeared,
    // for example once a removal has gone through.
    for (auto* section : sections()) section->setVisible(person.has_value());
    if (!person) {
        title_->clear();
        return;
    }
    const bool self = person->isSelf;
    const auto name = qs(person->name);
    title_->setText(self ? QString("You") : name);

    {
        // Once the user has typed, their text wins over the stored name for as long as the page
        // lives. With "Ann B" typed and a delivery still saying "Ann", the field keeps "Ann B".
        // The comparison avoids a needless setText(), which would move the cursor to the end in
        // the middle of typing.
        const QString shownName = typedName_ ? *typedName_ : name;
        if (name_->text() != shownName) name_->setText(shownName);
    }
    likesLabel_->setText(self ? QString("What you like") : "What " + name + " likes");
    {
        const QString shownLikes = typedLikes_ ? *typedLikes_ : qs(person->likes);
        if (likes_->toPlainText() != shownLikes) {
            // setPlainText() emits textChanged before it returns. Without the flag the stored text
            // would count as typed and be written back, and later changes from elsewhere would no
            // longer show.
            settingLikes_ = true;
            likes_->setPlainText(shownLikes);
            settingLikes_ = false;
        }
    }

    const auto devices = queries_->devicesOf(id_);
    devices_->setHeader(devices.size() == 1 ? "Device" : "Devices");
    rebuildDevices(devices, name, self);
    devices_->setFooter("To give " + (self ? QString("you") : name) + " another device, choose " +
                        (self ? QString("You") : name) + " under Belongs To on that device\u2019s page.");

    // The counts come from a different query than the person and may arrive later. Until then both
    // show 0 and their Show buttons are disabled.
    std::int64_t books = 0, shared = 0;
    for (const auto& row : queries_->people()) {
        if (row.id != id_) continue;
        books = row.books;
        shared = row.shared;
        break;
    }
    booksLabel_->setText(self ? QString("Your Books") : name + "\u2019s Books");
    WalkTargets::label(showBooks_, "Show " + booksLabel_->text());
    booksCount_->setText(whole(books));
    showBooks_->setEnabled(books != 0);
    sharedCount_->setText(whole(shared));
    showShared_->setEnabled(shared != 0);

    // Has to follow the loop at the top, which makes every section visible again, this one
    // included.
    removal_->setVisible(!self);
    removalTitle_->setText("Remove " + name);
    removalNote_->setText(removalNote(name, devices));
    removeButton_->setText("Remove " + name + "\u2026");
    WalkTargets::label(removeButton_, removeButton_->text());
}

// Without a connected-devices object the list gets an empty set of ids, so no device counts as
// connected.
void PersonPage::rebuildDevices(const std::vector<catalog::DeviceSummary>& devices, const QString& name,
                                bool isSelf) {
    deviceList_->noDevice()->setText(isSelf ? QString("You have no device yet.") : name + " has no device yet.");
    deviceList_->setDevices(context_.preferences, devices,
                            context_.connected ? context_.connected->ids() : std::set<std::int64_t>{});
}

// Looks the person up again at the click, and refuses the self person here too rather than relying
// on the hidden section. The note is built once, so an open question doesn't follow later changes
// to the devices.
void PersonPage::ask() {
    const auto& person = queries_->person();
    if (!person || person->isSelf) return;
    const auto name = qs(person->name);
    auto* question = new QMessageBox(QMessageBox::Warning, "Remove " + name + "?",
                                     removalNote(name, queries_->devicesOf(id_)), QMessageBox::NoButton, this);
    // Names are user text; plain format shows something like "<b>" literally.
    question->setTextFormat(Qt::PlainText);
    question->setAttribute(Qt::WA_DeleteOnClose);
    auto* confirm = question->addButton("Remove", QMessageBox::DestructiveRole);
    WalkTargets::label(confirm, "Remove");
    question->addButton("Cancel", QMessageBox::RejectRole);
    connect(confirm, &QPushButton::clicked, this, &PersonPage::remove);
    question_ = question;
    // open() returns at once, and the answer arrives through the clicked signal.
    question->open();
}

void PersonPage::remove() {
    if (!context_.engine || !context_.workers) return;
    // The reason for a refusal shows over the settings window, which outlives this page.
    QPointer<QWidget> window = this->window();
    SettingsRoute::shared().setPage(std::nullopt);
    // Captures values, the store and the window but not the page, so the removal completes even if
    // the page is deleted meanwhile. Success needs no reply, since the observed queries show the
    // result.
    context_.workers->post([people = context_.engine->people(), id = id_, gui = context_.gui, window] {
        auto removed = people->removePerson(id);
        if (removed) return;
        const auto reason = removed.error().description();
        // Back to the GUI thread before `window` is tested or used. If the settings window has
        // been closed by then, the reason is dropped.
        gui->post([window, reason] {
            if (!window) return;
            auto* alert = new QMessageBox(QMessageBox::Warning, "The person wasn\u2019t removed", qs(reason),
                                          QMessageBox::Ok, window);
            alert->setObjectName("personRemovalProblem");
            alert->setTextFormat(Qt::PlainText);
            alert->setAttribute(Qt::WA_DeleteOnClose);
            alert->open();
        });
    });
}

}  // namespace tomery::app
