/*
 * Lets the user set how the catalog is backed up and where deleted books go, and restores a backup
 * by writing a request and then quitting. The pane's controls write settings through `library_`,
 * whose `changed` runs `refresh`, so what is shown comes from the snapshot and not from the click.
 * Totals of deleted books take a second path, an observed query that ends in `refreshTotals`. The
 * sheet goes from `load` to `showBackups`, then through `confirm` to `quitAndRestore`; its store
 * calls go to the workers when there are any and answer through `gui->post`, guarded by `alive_`.
 */
#include "BackupsPane.hpp"

#include "Tomery/BookTable/LedgerCells.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "LibraryFS/Files/BookDeleter.hpp"
#include "Metadata/TextTools.hpp"

#include <unicode/datefmt.h>
#include <unicode/locid.h>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QMessageBox>
#include <QVBoxLayout>

#include <cmath>
#include <memory>

namespace tomery::app {

using catalog::SettingKeys;

namespace backuptexts {

std::string dateText(std::chrono::system_clock::time_point time) {
    // Built on the first call and kept, so the default locale of that moment holds for the rest of
    // the process. ICU may fail to make a formatter; the text is then empty.
    static const std::unique_ptr<icu::DateFormat> formatter(icu::DateFormat::createDateTimeInstance(
        icu::DateFormat::kMediumRelative, icu::DateFormat::kShort, icu::Locale::getDefault()));
    if (!formatter) return {};
    // ICU counts dates in milliseconds since 1970, so the clock's finer ticks are cut off here:
    // 1.2345 s becomes 1234.
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    formatter->format(static_cast<UDate>(milliseconds), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::string latestText(const catalog::BackupRecord& record) {
    // Written as a negated comparison so that NaN counts as no backup too, along with zero and
    // negative times.
    if (!(record.madeAt > 0)) return "None yet";
    // `madeAt` is in seconds with a fraction. It goes through a double duration first because the
    // clock's own duration is made of whole ticks and takes a floating one only by an explicit
    // cast.
    const auto made = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(record.madeAt)));
    return dateText(made) + " \u00b7 " + ledger::fileSizeText(record.size);
}

std::string totalsText(const catalog::DeletedTotals& totals) {
    // A count below 1 gives "Empty" and drops the size, so leftover bytes without a book are not
    // shown.
    if (totals.count < 1) return "Empty";
    const std::string books = totals.count == 1 ? "1 book" : metadata::text::countText(totals.count) + " books";
    return books + " \u00b7 " + ledger::fileSizeText(totals.size);
}

std::string emptyTitle(std::int64_t count) {
    if (count == 1) return "Delete 1 book for good?";
    return "Delete " + metadata::text::countText(count) + " books for good?";
}

}  // namespace backuptexts

namespace {

// Takes buttons made without a parent and gives them one, so Qt deletes them with the pair. The
// stretch goes in before the buttons and pushes them to the trailing edge.
QWidget* buttonPair(QPushButton* first, QPushButton* second, QWidget* parent) {
    auto* pair = new QWidget(parent);
    auto* row = new QHBoxLayout(pair);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch(1);
    first->setParent(pair);
    second->setParent(pair);
    row->addWidget(first);
    row->addWidget(second);
    return pair;
}

}  // namespace

RestoreSheet::RestoreSheet(SettingsContext context, QWidget* parent) : QDialog(parent), context_(std::move(context)) {
    setWindowTitle("Restore the Catalog");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(12);
    auto* headline = new QLabel("Restore the Catalog", this);
    auto bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    column->addWidget(headline);
    auto* explanation = new SettingsFooter(
        "Tomery quits, and puts the backup in place when you open it again. The catalog it replaces is kept in "
        "Backups.",
        this);
    column->addWidget(explanation);

    stack_ = new QStackedWidget(this);
    // A fixed height keeps the sheet the same size whether the list or the "No Backups Yet" page
    // is up.
    stack_->setFixedHeight(180);
    list_ = new QTreeWidget(stack_);
    list_->setColumnCount(3);
    list_->setHeaderHidden(true);
    list_->setRootIsDecorated(false);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAccessibleName("Backups");
    // Qt would otherwise stretch the last section whatever its resize mode, and the size column
    // would lose its fixed 70 pixels.
    list_->header()->setStretchLastSection(false);
    list_->header()->setSectionResizeMode(0, QHeaderView::Stretch);
    list_->header()->setSectionResizeMode(1, QHeaderView::ResizeToContents);
    list_->header()->setSectionResizeMode(2, QHeaderView::Fixed);
    list_->header()->resizeSection(2, 70);
    // The first page added is the one a stacked widget shows, so an empty list stands here until
    // `showBackups` picks a page.
    stack_->addWidget(list_);
    empty_ = new QLabel("No Backups Yet", stack_);
    empty_->setAlignment(Qt::AlignCenter);
    stack_->addWidget(empty_);
    column->addWidget(stack_);
    connect(list_, &QTreeWidget::itemSelectionChanged, this, &RestoreSheet::updateRestore);

    problem_ = new QLabel(this);
    // The reason comes from an error's description; as plain text, any markup in it is shown
    // literally.
    problem_->setTextFormat(Qt::PlainText);
    problem_->setWordWrap(true);
    problem_->hide();
    column->addWidget(problem_);

    cancel_ = new QPushButton("Cancel");
    restore_ = new QPushButton("Restore");
    restore_->setDefault(true);
    // Stays off until a row is selected that is also in `backups_`; `updateRestore` decides that.
    restore_->setEnabled(false);
    WalkTargets::label(cancel_, "Cancel");
    WalkTargets::label(restore_, "Restore");
    column->addWidget(buttonPair(cancel_, restore_, this));
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(restore_, &QPushButton::clicked, this, &RestoreSheet::confirm);
}

void RestoreSheet::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    load();
}

// Reads the backups on a worker, or on the calling thread when there are no workers; in both cases
// the result is handed on through `gui->post`. Without an engine nothing is read, `loaded` is not
// emitted and `isLoaded` stays as it was.
void RestoreSheet::load() {
    if (!context_.engine) return;
    auto store = context_.engine->backups();
    // The sheet deletes itself on close when the pane opens it, so a read can outlast it. The weak
    // pointer expires with `alive_`, and it is tested inside the posted call, before `this` is
    // touched.
    auto back = [gui = context_.gui, alive = std::weak_ptr<bool>(alive_), this](auto backups) {
        gui->post([alive, this, backups = std::move(backups)]() mutable {
            if (alive.lock()) showBackups(std::move(backups));
        });
    };
    if (context_.workers) context_.workers->post([store, back] { back(store->backups()); });
    else back(store->backups());
}

// Replaces the rows and the backups held together, so that each row's path has its record in
// `backups_`. A selection made before a reload is not kept.
void RestoreSheet::showBackups(std::vector<catalog::CatalogBackup> backups) {
    list_->clear();
    for (const auto& backup : backups) {
        auto* item = new QTreeWidgetItem(list_);
        item->setText(0, qs(backuptexts::dateText(backup.madeAt)));
        // A missing count reads "Unreadable" instead of "0 books", which keeps an empty catalog
        // apart from one that gave no count.
        item->setText(1, backup.books ? qs(metadata::text::countText(*backup.books) + " books")
                                      : QString("Unreadable"));
        item->setText(2, qs(ledger::fileSizeText(backup.size)));
        item->setTextAlignment(2, Qt::AlignRight | Qt::AlignVCenter);
        for (int column : {1, 2}) item->setForeground(column, palette().color(QPalette::Disabled, QPalette::Text));
        // The path is the row's identity: `chosen` reads it back from column 0 and the other
        // methods look it up in `backups_`.
        item->setData(0, Qt::UserRole, QString::fromStdString(backup.url.string()));
        item->setData(0, Qt::AccessibleTextRole, "backup: " + QString::fromStdString(backup.url.filename().string()));
    }
    // Must come before the move below, which would leave `backups` without its contents and make
    // the test meaningless.
    stack_->setCurrentWidget(backups.empty() ? static_cast<QWidget*>(empty_) : list_);
    // Set before a row is selected, because the selection signal runs `updateRestore`, which looks
    // the row up here. From now on `isLoaded` is true, even for an empty list.
    backups_ = std::move(backups);
    // Takes the first row. Nothing here sorts, so this is the newest backup only as long as the
    // store lists the newest first.
    if (list_->topLevelItemCount() > 0) list_->setCurrentItem(list_->topLevelItem(0));
    // Called directly as well, since an empty list selects no row and so can't be relied on to
    // signal; Restore is then turned off here.
    updateRestore();
    // Comes last, so a listener finds the rows, the selection and the button already settled.
    emit loaded();
}

std::optional<std::filesystem::path> RestoreSheet::chosen() const {
    const auto selected = list_->selectedItems();
    if (selected.isEmpty()) return std::nullopt;
    return std::filesystem::path(selected.front()->data(0, Qt::UserRole).toString().toStdString());
}

// Enables Restore only when the selected path is among the backups held; with no selection or no
// loaded list it is off.
void RestoreSheet::updateRestore() {
    const auto url = chosen();
    bool listed = false;
    if (url && backups_)
        for (const auto& backup : *backups_) listed = listed || backup.url == *url;
    restore_->setEnabled(listed);
}

void RestoreSheet::confirm() {
    const auto url = chosen();
    // Stands in when no chosen backup is found, so the sentence still reads: "Changes made since
    // then leave the catalog."
    std::string date = "then";
    if (url && backups_)
        for (const auto& backup : *backups_)
            if (backup.url == *url) {
                date = backuptexts::dateText(backup.madeAt);
                break;
            }
    // A closed question is not deleted by itself but stays a child of the sheet until the next one
    // replaces it. The pointer is a `QPointer`, so it is null if the box has already gone.
    if (confirmation_) confirmation_->deleteLater();
    confirmation_ = new QMessageBox(QMessageBox::Warning, "Quit and restore this backup?",
                                    "Quit and restore this backup?", QMessageBox::NoButton, this);
    confirmation_->setTextFormat(Qt::PlainText);
    confirmation_->setInformativeText(
        qs("Changes made since " + date + " leave the catalog. Book files on disk are not touched."));
    auto* quit = confirmation_->addButton("Quit and Restore", QMessageBox::AcceptRole);
    confirmation_->addButton(QMessageBox::Cancel);
    confirmation_->setWindowModality(Qt::WindowModal);
    // Tied to this one button, so Cancel and closing the box need no handling. `open` returns at
    // once, and the answer arrives through this signal.
    connect(quit, &QPushButton::clicked, this, &RestoreSheet::quitAndRestore);
    confirmation_->open();
}

// Looks the choice up again instead of taking it from `confirm`, because a reload may have changed
// the list while the question was open. With no engine, no list or no matching backup it returns
// without quitting.
void RestoreSheet::quitAndRestore() {
    if (!context_.engine || !backups_) return;
    const auto url = chosen();
    if (!url) return;
    const auto found = std::ranges::find(*backups_, *url, &catalog::CatalogBackup::url);
    if (found == backups_->end()) return;
    auto store = context_.engine->backups();
    // Holds the store and a copy of the path, as `backups_` belongs to the GUI thread and may be
    // replaced before a worker gets to this.
    auto run = [store, url = found->url, gui = context_.gui, alive = std::weak_ptr<bool>(alive_), this] {
        auto written = store->scheduleRestore(url);
        std::optional<std::string> refusal;
        // Turned into text here, so only an optional string crosses to the GUI thread; no value
        // means the request was written.
        if (!written) refusal = written.error().description();
        gui->post([alive, this, refusal] {
            if (!alive.lock()) return;
            if (!refusal) {
                // Quits only after the request is known to be written, since the backup is put in
                // place at the next start.
                context_.quit();
                return;
            }
            // The request wasn't written: quitting would restore nothing, so the sheet stays with the reason.
            problem_->setText(qs("Tomery can't restore this backup: " + *refusal));
            problem_->show();
        });
    };
    if (context_.workers) context_.workers->post(std::move(run));
    else run();
}

BackupsPane::BackupsPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(context), library_(new LibrarySettingsModel(context, this)) {
    auto* backups = addSection("Catalog Backups");
    daily_ = new QCheckBox("Back up the catalog every day", backups);
    WalkTargets::label(daily_, "Back up the catalog every day");
    // `clicked` and, below, `activated` report the user's own acts, not values set by code, so
    // `refresh` can fill the controls without writing the settings back.
    connect(daily_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::backupDaily()).set(on); });
    backups->addRow(daily_);
    keep_ = new QComboBox(backups);
    // The count is stored as a `qlonglong` with its row, and `refresh` searches with the same
    // type. A stored count that is not among the choices finds no row and leaves the box blank.
    for (auto count : catalog::LibrarySettings::backupKeepChoices)
        keep_->addItem(QString("Last %1 backups").arg(count), QVariant::fromValue<qlonglong>(count));
    WalkTargets::label(keep_, "Keep");
    connect(keep_, &QComboBox::activated, this, [this](int index) {
        library_->intBinding(SettingKeys::backupKeep()).set(keep_->itemData(index).toLongLong());
    });
    backups->addRow("Keep", keep_);
    restore_ = new QPushButton("Restore…");
    backUp_ = new QPushButton("Back Up Now");
    WalkTargets::label(restore_, "Restore…");
    WalkTargets::label(backUp_, "Back Up Now");
    connect(restore_, &QPushButton::clicked, this, [this] { (void)openRestoreSheet(); });
    connect(backUp_, &QPushButton::clicked, this, &BackupsPane::backUpNow);
    latest_ = backups->addRow("Latest backup", {}, buttonPair(restore_, backUp_, backups));
    backups->setFooter("Saves titles, authors, tags, reading places and import history next to Tomery\u2019s catalog "
                       "in its data folder. Your library folder holds only books.");

    auto* deleting = addSection("Deleting Books");
    destination_ = new QComboBox(deleting);
    // The order of these two rows matters: the handler below and `refresh` both take index 1 for
    // the Trash and do not look at the item data.
    destination_->addItem("Recently Deleted, for 30 days", 0);
    destination_->addItem("The Trash", 1);
    WalkTargets::label(destination_, "Deleted books go to");
    connect(destination_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::deleteTo())
            .set(index == 1 ? catalog::DeleteDestination::trash : catalog::DeleteDestination::recentlyDeleted);
    });
    deleting->addRow("Deleted books go to", destination_);
    show_ = new QPushButton("Show");
    empty_ = new QPushButton("Empty…");
    WalkTargets::label(show_, "Show Recently Deleted");
    connect(show_, &QPushButton::clicked, this, &BackupsPane::showRecentlyDeleted);
    connect(empty_, &QPushButton::clicked, this, &BackupsPane::confirmEmpty);
    totals_ = deleting->addRow("Recently Deleted", {}, buttonPair(show_, empty_, deleting));
    deleting->setFooter("Recently Deleted keeps a book\u2019s files and details together, so restoring it brings back "
                        "its tags and reading place. Choose the Trash to hand files to your file manager instead.");

    connect(library_, &LibrarySettingsModel::changed, this, &BackupsPane::refresh);
    followTotals(catalog::DeletedTotals::placeholder());
    // Both are called by hand once, as the labels would otherwise stay blank until the first
    // change or query result.
    refresh();
    refreshTotals();
}

BackupsPane::~BackupsPane() = default;

// Switches to the real totals on the first showing only. The flag is not reset on hiding, so the
// observation goes on and a later showing doesn't start another.
void BackupsPane::showEvent(QShowEvent* event) {
    SettingsForm::showEvent(event);
    if (totalsFollowed_) return;
    totalsFollowed_ = true;
    followTotals(catalog::DeletedTotals::query());
}

// Follows the given query in place of the one before, whose handle is overwritten. Without
// `queries` the totals stay as they are.
void BackupsPane::followTotals(const catalog::DeletedTotals::Query& query) {
    if (!context_.queries) return;
    using Request = catalog::FixedSQLRequest<catalog::DeletedTotals>;
    // A failed read keeps the totals shown.
    auto onValue = [this](const ViewQueries::Result<Request>& result) {
        // The totals are the first row of the result; a result without rows is treated like a
        // failed read.
        if (!result || (*result)->empty()) return;
        deleted_ = (*result)->front();
        refreshTotals();
    };
    totalsObservation_ = context_.queries->follow(
        context_.queries->key(Request(query.sql), context_.queries->scheduler()),
        std::function<void(const ViewQueries::Result<Request>&)>(onValue),
        std::function<void(const ViewQueries::Result<Request>&)>(onValue));
}

void BackupsPane::refresh() {
    const auto snapshot = library_->snapshot();
    {
        // Blocks the control's signals while the stored value goes in, so that other listeners
        // don't take it for a change either.
        const QSignalBlocker quiet(daily_);
        daily_->setChecked(snapshot.value(SettingKeys::backupDaily()));
    }
    {
        const QSignalBlocker quiet(keep_);
        keep_->setCurrentIndex(keep_->findData(QVariant::fromValue<qlonglong>(snapshot.value(SettingKeys::backupKeep()))));
    }
    {
        const QSignalBlocker quiet(destination_);
        // The comparison serves as the row index: true is 1, the Trash, and false is 0, Recently
        // Deleted.
        destination_->setCurrentIndex(snapshot.value(SettingKeys::deleteTo()) == catalog::DeleteDestination::trash);
    }
    const auto latest = qs(backuptexts::latestText(snapshot.value(SettingKeys::latestBackup())));
    // The snapshot changes for other settings too, so the label is touched only when its own text
    // differs.
    if (latest_->text() != latest) {
        latest_->setText(latest);
        WalkTargets::label(latest_, "Latest backup: " + latest);
    }
}

void BackupsPane::refreshTotals() {
    const auto text = qs(backuptexts::totalsText(deleted_));
    if (totals_->text() != text) {
        totals_->setText(text);
        WalkTargets::label(totals_, "Recently Deleted: " + text);
    }
    // Nothing to empty at a count of 0, so the confirmation can't be reached from the button.
    empty_->setEnabled(deleted_.count > 0);
    WalkTargets::label(empty_, "Empty…");
}

// Returns without waiting and gets no result back; the "Latest backup" label follows its setting
// through `refresh`. The task holds the store and not the pane, so closing the pane doesn't matter
// to it. With no workers nothing is started.
void BackupsPane::backUpNow() {
    if (!context_.engine) return;
    auto store = context_.engine->backups();
    if (context_.workers) context_.workers->post([store] { store->backUp(); });
}

RestoreSheet* BackupsPane::openRestoreSheet() {
    // At most one sheet is kept: a second call discards the one still open. A closed sheet deletes
    // itself, which clears `sheet_`, so callers should ask `restoreSheet` again instead of keeping
    // the returned pointer.
    if (sheet_) sheet_->deleteLater();
    sheet_ = new RestoreSheet(context_, this);
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->open();
    return sheet_;
}

void BackupsPane::showRecentlyDeleted() {
    if (context_.showRecentlyDeleted) context_.showRecentlyDeleted();
}

void BackupsPane::confirmEmpty() {
    if (emptyConfirmation_) emptyConfirmation_->deleteLater();
    // The count is the one shown at the time of asking; totals that arrive later update the row
    // but not this title.
    const auto title = qs(backuptexts::emptyTitle(deleted_.count));
    emptyConfirmation_ = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    emptyConfirmation_->setTextFormat(Qt::PlainText);
    emptyConfirmation_->setInformativeText("Their files and details are removed for good. This can\u2019t be undone.");
    auto* confirm = emptyConfirmation_->addButton("Empty", QMessageBox::DestructiveRole);
    emptyConfirmation_->addButton(QMessageBox::Cancel);
    emptyConfirmation_->setWindowModality(Qt::WindowModal);
    connect(confirm, &QPushButton::clicked, this, &BackupsPane::empty);
    emptyConfirmation_->open();
}

// Leaves `deleted_` alone: the row changes when the observed query delivers new totals. The call's
// own result is dropped.
void BackupsPane::empty() {
    if (!context_.engine) return;
    auto deleter = context_.engine->deleter();
    if (context_.workers) context_.workers->post([deleter] { (void)deleter->emptyRecentlyDeleted(); });
}

}  // namespace tomery::app
