/*
 * Builds the settings page of one device and keeps it in step with the catalog. The constructor
 * lays out the widgets first and then follows five queries, whose callbacks store their rows or
 * count in members and call `refresh`, which repaints the page from those members. User actions go
 * the other way: they post a store call to a worker, and the page shows the outcome when a
 * followed query delivers again. The name field is the exception, since typed text outranks the
 * stored name from the first keystroke on. The book list has its own replaceable query, tied to
 * `key_`, so a filter or length change swaps that one alone.
 */
#include "DevicePage.hpp"

#include "DeviceRowList.hpp"

#include "Tomery/Common/ElidedLabel.hpp"
#include "Tomery/Common/FollowRequest.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Observation/StatementRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Metadata/RelativeDates.hpp"
#include "Metadata/TextTools.hpp"
#include "Metadata/WallClock.hpp"

#include <QHBoxLayout>
#include <QLocale>

namespace tomery::app {

using catalog::DeviceBook;

namespace {

// Only exactly 1 takes the singular: 0 gives "0 books", 1 gives "1 book".
QString books(std::int64_t count) { return whole(count) + (count == 1 ? " book" : " books"); }

}  // namespace

QString DevicePage::forgetTitle(const QString& name) { return "Forget \u201C" + name + "\u201D?"; }

// With 12 held and 1 waiting this reads "its list of 12 books and stops waiting to copy 1 book to
// it".
QString DevicePage::forgetMessage(std::int64_t held, std::int64_t waiting) {
    return "Tomery removes its list of " + books(held) + " and stops waiting to copy " + books(waiting) +
           " to it. Reading progress Tomery already recorded stays. Nothing on the device changes.\n\n"
           "If you connect it again, Tomery treats it as a new device.";
}

// An empty `now` falls back to the wall clock. Every widget that `refresh` fills is made before
// the first query is followed, because each delivery runs `refresh`; a widget added to it must be
// created above that point too.
DevicePage::DevicePage(std::int64_t id, SettingsContext context, std::function<double()> now, QWidget* parent)
    : SettingsForm(parent), id_(id), context_(std::move(context)),
      now_(now ? std::move(now) : std::function<double()>(&metadata::secondsNow)) {
    library_ = new LibrarySettingsModel(context_, this);
    // The default call captures the device store and not the page, because it runs on a worker and
    // may still be queued when the page is gone. A call given to `setRename` is used in the same
    // way.
    if (context_.engine)
        rename_ = [devices = context_.engine->devices()](std::int64_t device, const std::string& name) {
            return devices->renameDevice(device, name);
        };
    if (context_.workers) renames_ = std::make_shared<catalog::SerialExecutor>(context_.workers);
    key_.id = id_;

    title_ = addTitle();

    // Who it is and whether it is here.
    about_ = addSection();
    auto* identityRow = new QWidget(about_);
    auto* identityLayout = new QHBoxLayout(identityRow);
    identityLayout->setContentsMargins(0, 0, 0, 0);
    identityLayout->setSpacing(12);
    auto* icon = new QLabel(identityRow);
    icon->setFixedWidth(40);
    icon->setAlignment(Qt::AlignCenter);
    icon->setPixmap(symbolIcon("ipad").pixmap(30, 30));
    identityLayout->addWidget(icon);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(3);
    auto* connectionLine = connectionLine_ = new QHBoxLayout();
    connectionLine->setSpacing(5);
    dot_ = new ConnectedDot(false, identityRow);
    connectionLine->addWidget(dot_, 0, Qt::AlignVCenter);
    connection_ = plainLabel({}, identityRow);
    connectionLine->addWidget(connection_);
    connectionLine->addStretch(1);
    lines->addLayout(connectionLine);
    identity_ = secondaryLabel({}, identityRow, true);
    lines->addWidget(identity_);
    identityLayout->addLayout(lines, 1);
    about_->addRow(identityRow);

    owner_ = new QComboBox(about_);
    WalkTargets::label(owner_, "Belongs to");
    // `activated` fires for the user's choices only, so refilling the picker in `refresh` never
    // writes an owner back. The "None" item carries no data, and its invalid variant becomes an
    // empty owner.
    connect(owner_, &QComboBox::activated, this, [this](int index) {
        const auto data = owner_->itemData(index);
        chooseOwner(data.isValid() ? std::optional<std::int64_t>(data.toLongLong()) : std::nullopt);
    });
    about_->addRow("Belongs to", "Books copied here are checked against this person.", owner_);

    name_ = new QLineEdit(about_);
    WalkTargets::label(name_, "field: Device name");
    // `textEdited` stays silent on `setText`, so a name put in by `refresh` is not taken for
    // typing and sent to the store.
    connect(name_, &QLineEdit::textEdited, this, &DevicePage::rename);
    about_->addRow("Name", name_);

    // What waits for it.
    waitingSection_ = addSection("Waiting to Copy");
    waitingList_ = new QWidget(waitingSection_);
    waitingLayout_ = new QVBoxLayout(waitingList_);
    waitingLayout_->setContentsMargins(0, 0, 0, 0);
    nothingWaiting_ = secondaryLabel("Nothing is waiting.", waitingList_, false);
    waitingLayout_->addWidget(nothingWaiting_);
    waitingSection_->addRow(waitingList_);
    waitingSection_->setFooter({});

    // What it held.
    booksSection_ = addSection();
    filter_ = new SegmentedPicker(booksSection_);
    // The segments start without text, since their labels hold counts; `refresh` writes them. The
    // tag is the enum value, which the `chosen` handler casts back.
    for (const auto shown : DeviceBook::allShown) filter_->addSegment({}, static_cast<int>(shown));
    filter_->setCurrent(static_cast<int>(Shown::all));
    WalkTargets::label(filter_, "Device books shown");
    connect(filter_, &SegmentedPicker::chosen, this, [this](int tag) { choose(static_cast<Shown>(tag)); });
    auto* filterRow = new QWidget(booksSection_);
    auto* filterLayout = new QHBoxLayout(filterRow);
    filterLayout->setContentsMargins(0, 0, 0, 0);
    filterLayout->addWidget(filter_);
    filterLayout->addStretch(1);
    booksSection_->addRow(filterRow);
    bookList_ = new QWidget(booksSection_);
    bookLayout_ = new QVBoxLayout(bookList_);
    bookLayout_->setContentsMargins(0, 0, 0, 0);
    bookLayout_->setSpacing(2);
    booksSection_->addRow(bookList_);
    showMore_ = new QPushButton(booksSection_);
    showMore_->setFlat(true);
    showMore_->setCursor(Qt::PointingHandCursor);
    {
        QPalette link = showMore_->palette();
        link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
        showMore_->setPalette(link);
    }
    WalkTargets::label(showMore_, "Show More device books");
    connect(showMore_, &QPushButton::clicked, this, &DevicePage::showMore);
    auto* moreRow = new QWidget(booksSection_);
    auto* moreLayout = new QHBoxLayout(moreRow);
    moreLayout->setContentsMargins(0, 0, 0, 0);
    moreLayout->addWidget(showMore_);
    moreLayout->addStretch(1);
    booksSection_->addRow(moreRow);
    booksSection_->setFooter({});

    // Forgetting it.
    forgetSection_ = addSection();
    auto* forgetRow = new QWidget(forgetSection_);
    auto* forgetLayout = new QHBoxLayout(forgetRow);
    forgetLayout->setContentsMargins(0, 0, 0, 0);
    auto* forgetText = new QVBoxLayout();
    forgetText->setSpacing(2);
    forgetText->addWidget(plainLabel("Forget this device", forgetRow));
    forgetNote_ = secondaryLabel("Removes its book list and the books waiting for it.", forgetRow, true);
    forgetText->addWidget(forgetNote_);
    forgetLayout->addLayout(forgetText, 1);
    forgetButton_ = new QPushButton(forgetRow);
    connect(forgetButton_, &QPushButton::clicked, this, &DevicePage::ask);
    forgetLayout->addWidget(forgetButton_);
    forgetSection_->addRow(forgetRow);

    // Without queries `device_` is never filled, so the page keeps all its sections hidden.
    if (context_.queries) {
        auto& queries = *context_.queries;
        observations_.push_back(followRequest(
            queries, catalog::StatementRequest<catalog::Device>(catalog::WindowQueries::device(id_)),
            [this](const std::vector<catalog::Device>& rows) {
                deviceLoaded_ = true;
                // An empty result means the catalog has no such device, for instance once it is
                // forgotten; `refresh` then hides the sections instead of showing the last known
                // values.
                device_ = rows.empty() ? std::nullopt : std::optional<catalog::Device>(rows.front());
                refresh();
            }));
        observations_.push_back(followRequest(
            queries,
            catalog::FixedSQLRequest<catalog::Person>(catalog::WindowQueries::people()),
            [this](const std::vector<catalog::Person>& rows) {
                peopleLoaded_ = true;
                people_ = rows;
                refresh();
            }));
        observations_.push_back(followRequest(
            queries, catalog::StatementRequest<catalog::QueuedBook>(catalog::QueuedBook::forDevice(id_)),
            [this](const std::vector<catalog::QueuedBook>& rows) {
                waiting_ = rows;
                refresh();
            }));
        // Only two counts are followed, all books and those in Tomery. The third filter's number
        // is always their difference.
        observations_.push_back(followRequest(
            queries, catalog::StatementCountRequest(DeviceBook::countShown(id_, Shown::all)),
            [this](const std::int64_t& count) {
                allCount_ = count;
                refresh();
            }));
        observations_.push_back(followRequest(
            queries, catalog::StatementCountRequest(DeviceBook::countShown(id_, Shown::inTomery)),
            [this](const std::int64_t& count) {
                countsLoaded_ = true;
                inTomeryCount_ = count;
                refresh();
            }));
        loadBooks();
    }
    // Connection state does not come from the catalog, so it needs its own trigger for a repaint.
    if (context_.connected) connect(context_.connected.get(), &ConnectedDevices::changed, this, &DevicePage::refresh);
    refresh();
}

// Clearing the flag makes a rename notice already posted to the GUI thread do nothing when it
// arrives. Both the flag's change and its test happen on that thread, so the page cannot go away
// between test and use.
DevicePage::~DevicePage() {
    *alive_ = false;
    // The last item holds the queue: what was typed just before leaving is still written.
    if (renames_) renames_->post([keep = renames_] {});
}

// With 120 books in all and 45 in Tomery, the three filters total 120, 45 and 75.
std::int64_t DevicePage::shownTotal() const {
    switch (key_.shown) {
        case Shown::all: return allCount_;
        case Shown::inTomery: return inTomeryCount_;
        case Shown::notInTomery: return allCount_ - inTomeryCount_;
    }
    return allCount_;
}

// Replaces the book query by one for the current `key_`. Until its first delivery `loaded` is
// false and `books_` keeps the previous rows, so the list does not blink empty in between.
void DevicePage::loadBooks() {
    if (!context_.queries) return;
    booksLoaded_ = false;
    const BooksKey key = key_;
    booksObservation_ = followRequest(
        *context_.queries, catalog::StatementRequest<DeviceBook>(DeviceBook::shownRows(key.id, key.shown, key.limit)),
        [this, key](const std::vector<DeviceBook>& rows) {
            // Rows asked for under an earlier filter or limit are dropped. If "all" is still
            // loading when the user picks "in Tomery", its late delivery would otherwise fill the
            // list under the wrong filter.
            if (key != key_) return;
            booksLoaded_ = true;
            books_ = rows;
            refresh();
        });
}

// Runs one store call on a worker and discards its result. The task holds the store and its own
// copy of the call, never the page, so callers must capture values such as `id_` by copy. Without
// an engine or workers the call is dropped.
template <class Call>
void DevicePage::run(Call call) {
    if (!context_.engine || !context_.workers) return;
    context_.workers->post([devices = context_.engine->devices(), call = std::move(call)] { (void)call(*devices); });
}

// With no engine nothing can be stored, so `refresh` sets the picker back to the owner on record.
// Otherwise the setting and the time are read here, on the GUI thread at the moment of choice, not
// when the worker gets to the task.
void DevicePage::chooseOwner(std::optional<std::int64_t> personID) {
    if (!context_.engine) {
        refresh();
        return;
    }
    const bool assign = library_->snapshot().value(catalog::SettingKeys::deviceAssignOwners());
    run([id = id_, personID, assign, at = now_()](const catalog::DeviceStore& devices) {
        return devices.assignPerson(id, personID, assign, at);
    });
}

// The text is remembered before any check, so a blank or unsent name also stays in the field
// through later refreshes. Trimming serves the blank test only: " Kindle " goes to the store with
// its spaces.
void DevicePage::rename(const QString& typed) {
    typedName_ = typed;
    if (!context_.engine || !renames_ || !rename_) return;
    const auto text = typed.toStdString();
    if (metadata::text::trimSpacesAndTabs(text).empty()) return;
    // `this` is captured for the inner task alone and must not be touched on the worker. That
    // inner task runs on the GUI thread and tests `alive` first. With no `gui` the name is still
    // stored, but `renamed` is not emitted.
    renames_->post([rename = rename_, id = id_, text, gui = context_.gui, alive = alive_, this] {
        (void)rename(id, text);
        if (gui)
            gui->post([alive, this] {
                if (*alive) emit renamed();
            });
    });
}

// A new filter starts again at the first 100 books, however far the previous one was extended. The
// closing `refresh` updates the button for the new total at once, while the rows follow with the
// delivery.
void DevicePage::choose(Shown shown) {
    if (shown == key_.shown) return;
    key_.shown = shown;
    key_.limit = step;
    filter_->setCurrent(static_cast<int>(shown));
    loadBooks();
    refresh();
}

// Raises the limit, say from 100 to 200, and loads the whole longer list again from its start; no
// separate next page is fetched.
void DevicePage::showMore() {
    key_.limit += step;
    loadBooks();
}

// The numbers are those at the moment of asking and do not change while the question is open. The
// held count is the full one, whatever filter is chosen.
void DevicePage::ask() {
    if (!device_) return;
    auto* question = new QMessageBox(QMessageBox::Warning, forgetTitle(qs(device_->name)),
                                     forgetMessage(allCount_, static_cast<std::int64_t>(waiting_.size())),
                                     QMessageBox::NoButton, this);
    question->setTextFormat(Qt::PlainText);
    question->setAttribute(Qt::WA_DeleteOnClose);
    auto* confirm = question->addButton("Forget", QMessageBox::DestructiveRole);
    question->addButton("Cancel", QMessageBox::RejectRole);
    // After the question has closed: leaving the page ends the page and the question with it.
    connect(confirm, &QPushButton::clicked, this, &DevicePage::forget, Qt::QueuedConnection);
    // `open` returns at once, so the answer arrives through the button's signal. The guarded
    // pointer turns null when the box deletes itself on closing.
    question_ = question;
    question->open();
}

// After `setPage` only the local copies may be used. Without an engine the page stays open; with
// an engine but no workers it is left and nothing is forgotten.
void DevicePage::forget() {
    if (!context_.engine) return;
    // Leaving the page may end it: what the forgetting needs is taken first.
    auto devices = context_.engine->devices();
    auto workers = context_.workers;
    const auto id = id_;
    SettingsRoute::shared().setPage(std::nullopt);
    if (workers) workers->post([devices, id] { (void)devices->forgetDevice(id); });
}

// Repaints the page from the members and can run at any time, in any order of deliveries. It must
// therefore cope with parts not yet loaded, which show as empty lists and zero counts. `changed`
// is emitted on both ways out.
void DevicePage::refresh() {
    for (auto* section : sections()) section->setVisible(device_.has_value());
    if (!device_) {
        title_->clear();
        emit changed();
        return;
    }
    const auto& device = *device_;
    const auto name = qs(device.name);
    const double now = now_();
    title_->setText(name);

    const bool connected = context_.connected && context_.connected->contains(id_);
    // A dot gets its state when constructed, so a change of connection swaps in a new widget.
    // Pointers taken from `dot()` before that are then dangling and must be fetched again.
    if (dot_->isOn() != connected) {
        auto* fresh = new ConnectedDot(connected, dot_->parentWidget());
        delete connectionLine_->replaceWidget(dot_, fresh);  // the layout hands the old dot's item back
        connectionLine_->setAlignment(fresh, Qt::AlignVCenter);
        delete dot_;
        dot_ = fresh;
    }
    connection_->setText(connected ? QString("Connected now")
                                   : "Not connected \u00B7 last connected " +
                                         qs(metadata::text::shortRelativeDateTime(device.lastSeenAt, now)));
    const auto serial = qs(device.serial);
    // Shows the last four characters only: "AB123456" gives "3456". A serial of four or fewer
    // appears whole.
    identity_->setText(qs(device.model) + " \u00B7 serial ending " + serial.right(4) + " \u00B7 first connected " +
                       qs(metadata::text::shortRelativeDate(device.firstSeenAt, now)));

    {
        // Refilling the picker changes its index several times; the blocker keeps those signals
        // from any listener.
        const QSignalBlocker quiet(owner_);
        owner_->clear();
        owner_->addItem("None");
        int current = 0;
        for (const auto& person : people_) {
            owner_->addItem(person.isSelf ? QString("You") : qs(person.name),
                            QVariant::fromValue<qlonglong>(person.id));
            // The index is read after the item is added. With people 7 and 9 and owner 9, the
            // picker holds three items and `current` becomes 2. An absent owner, or one not among
            // the loaded people, leaves 0, "None".
            if (device.personID == person.id) current = owner_->count() - 1;
        }
        owner_->setCurrentIndex(current);
    }
    {
        const QString shownName = typedName_ ? *typedName_ : name;
        // Setting the text moves the cursor to the end, so it is done only when the text differs;
        // otherwise a delivery during typing would disturb the user.
        if (name_->text() != shownName) name_->setText(shownName);
    }

    rebuildWaiting();
    waitingSection_->setFooter(device.personID ? "These copy the next time " + name +
                                                     " is connected while Tomery is open."
                                               : "These copy once you say whose " + name +
                                                     " is, the next time it is connected while Tomery is open.");

    booksSection_->setHeader("On " + name + " at Last Connection");
    filter_->segment(static_cast<int>(Shown::all))->setText("All " + whole(allCount_));
    filter_->segment(static_cast<int>(Shown::inTomery))->setText("In Tomery " + whole(inTomeryCount_));
    filter_->segment(static_cast<int>(Shown::notInTomery))->setText("Not in Tomery " +
                                                                     whole(allCount_ - inTomeryCount_));
    filter_->setCurrent(static_cast<int>(key_.shown));
    rebuildBooks();
    const auto total = shownTotal();
    // With 250 books, limit 100 offers "Show 100 More", limit 200 offers "Show 50 More", and limit
    // 300 hides the button.
    const bool more = key_.limit < total;
    showMore_->setVisible(more);
    if (more) showMore_->setText("Show " + whole(std::min(total - key_.limit, step)) + " More");
    booksSection_->setFooter("What " + name + " held on " +
                             qs(metadata::text::shortRelativeDate(device.lastSeenAt, now)) +
                             ". Tomery matches a book by the file it copied, then by title and author. "
                             "\u201CDone\u201D means the device reached the end.");

    forgetButton_->setText(inspector::buttonTitle("Forget " + name + "\u2026"));
    WalkTargets::label(forgetButton_, "Forget " + name + "\u2026");
    emit changed();
}

// `refresh` runs for many unrelated changes, so the rows are rebuilt only when the list differs
// from the one last built. `stopButtons_` keeps one button per row, in list order.
void DevicePage::rebuildWaiting() {
    nothingWaiting_->setVisible(waiting_.empty());
    if (waiting_ == shownWaiting_ && stopButtons_.size() == waiting_.size()) return;
    shownWaiting_ = waiting_;
    for (auto* button : stopButtons_) {
        // Each button's parent is its row, so the buttons are enough to find the rows.
        // `deleteLater` waits for the event loop, and hiding the row first takes it off the page
        // at once.
        auto* row = button->parentWidget();
        row->hide();
        row->deleteLater();
    }
    stopButtons_.clear();
    const double now = now_();
    for (const auto& book : waiting_) {
        auto* row = new QWidget(waitingList_);
        auto* layout = new QHBoxLayout(row);
        layout->setContentsMargins(0, 2, 0, 2);
        auto* names = new QVBoxLayout();
        names->setSpacing(2);
        names->addWidget(new ElidedLabel(qs(book.title), row));
        auto* author = new ElidedLabel(qs(book.author), row);
        {
            // This label is made only to lend its font and palette, so that the eliding author
            // line looks like the other secondary text.
            auto* look = secondaryLabel({}, row, true);
            author->setFont(look->font());
            author->setPalette(look->palette());
            delete look;
        }
        names->addWidget(author);
        layout->addLayout(names, 1);
        layout->addWidget(
            secondaryLabel("Chosen " + qs(metadata::text::shortRelativeDate(book.queuedAt, now)), row, true));
        auto* stop = new QToolButton(row);
        stop->setText("Stop waiting");
        stop->setIcon(symbolIcon("xmark.circle.fill"));
        stop->setToolButtonStyle(Qt::ToolButtonIconOnly);
        stop->setAutoRaise(true);
        stop->setToolTip("Don\u2019t copy " + qs(book.title));
        WalkTargets::label(stop, "Stop waiting: " + qs(book.title));
        // The click is bound to the book's id, not its position, which may shift. The row is not
        // removed here; it goes when the waiting query delivers a list without the book.
        connect(stop, &QToolButton::clicked, this, [this, bookID = book.id] {
            run([bookID, id = id_](const catalog::DeviceStore& devices) {
                return devices.unqueueBook({bookID}, id);
            });
        });
        layout->addWidget(stop);
        waitingLayout_->addWidget(row);
        stopButtons_.push_back(stop);
    }
}

// Works like `rebuildWaiting`: unchanged rows stay, and any difference rebuilds them all. Showing
// 100 more therefore also recreates the first 100.
void DevicePage::rebuildBooks() {
    if (books_ == shownBooks_ && bookRows_.size() == books_.size()) return;
    shownBooks_ = books_;
    for (auto* row : bookRows_) {
        row->hide();
        row->deleteLater();
    }
    bookRows_.clear();
    for (const auto& book : books_) {
        auto* row = new DeviceBookRow(book, now_, bookList_);
        bookLayout_->addWidget(row);
        bookRows_.push_back(row);
    }
}

}  // namespace tomery::app
