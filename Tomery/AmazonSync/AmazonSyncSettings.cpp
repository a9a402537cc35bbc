/*
 * Builds the section's rows once, then only rewrites their text, colour and visibility. Two
 * observed queries store the latest status row and unmatched titles and call refresh(); the
 * settings model's change signal calls refreshSettings() for the switch and the store picker. Sync
 * Now and sign-out run on the workers and post their replies back to the GUI executor, where a
 * reply for a destroyed section is dropped. Neither action edits the status shown: a new session
 * state or sync result appears when the status query delivers it.
 */
#include "AmazonSyncSettings.hpp"

#include "AmazonSignInSheet.hpp"
#include "AmazonUnmatchedSheet.hpp"

#include "Tomery/Common/FollowRequest.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Settings/AmazonStore.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/RelativeDates.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::AmazonSession;
using catalog::AmazonStore;
using catalog::AmazonSyncStatus;
using catalog::SettingKeys;
using libraryfs::AmazonSyncStarted;

namespace {

// A row of a title over its second line (wrapping) on the leading side and an optional control on the trailing side.
QWidget* twoLineRow(QWidget* parent, QLabel* title, QLabel* second, QWidget* control) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    // The labels and the control arrive with another parent; moving them under the row means that
    // hiding or deleting the row takes them along.
    title->setParent(row);
    labels->addWidget(title);
    second->setParent(row);
    second->setWordWrap(true);
    labels->addWidget(second);
    // The labels get the stretch and the control none, so spare width goes to the wrapping second
    // line and the control keeps its own size.
    layout->addLayout(labels, 1);
    if (control) {
        control->setParent(row);
        layout->addWidget(control, 0, Qt::AlignVCenter);
    }
    return row;
}

// The secondary colour, or orange for a session Amazon ended.
void paint(QLabel* label, bool orange) {
    QPalette colours = label->palette();
    // Both cases set the colour, so a label that was orange for an ended session turns back once
    // the session changes.
    colours.setColor(QPalette::WindowText,
                     orange ? QColor(255, 149, 0) : QApplication::palette(label).color(QPalette::PlaceholderText));
    label->setPalette(colours);
}

}  // namespace

// A missing status row counts as signed out, so the first launch and a finished sign-out share the
// last sentence.
QString AmazonSyncSettings::accountLine(const std::optional<AmazonSyncStatus>& status) {
    const auto session = status ? status->session : AmazonSession::signedOut;
    switch (session) {
        case AmazonSession::signedIn: return "Signed in. Your sign-in is kept in your keyring.";
        case AmazonSession::expired: {
            QString text = "Amazon ended the session";
            // Reading status without a check holds here: with no row the session is signedOut, so
            // this case is reached only when a row exists. The date is optional, and without it
            // the text is "Amazon ended the session. Sync is paused."
            if (status->sessionChangedAt)
                text += " on " + qs(metadata::text::shortRelativeDate(*status->sessionChangedAt));
            return text + ". Sync is paused.";
        }
        case AmazonSession::signedOut: break;
    }
    return "Not signed in. You sign in on Amazon\u2019s own page; Tomery never sees your password.";
}

// lastSyncAt serves as the time of the last try, good or bad; lastError decides which of the two
// it was.
QString AmazonSyncSettings::lastSyncLine(const std::optional<AmazonSyncStatus>& status) {
    if (!status || !status->lastSyncAt) return "Not synced yet";
    const auto when = qs(metadata::text::shortRelativeDateTime(*status->lastSyncAt));
    if (status->lastError) return "Last try " + when + " failed";
    return "Last synced " + when;
}

QString AmazonSyncSettings::detailLine(const std::optional<AmazonSyncStatus>& status) {
    // An error comes before the counts, so figures from an earlier sync are not shown as if they
    // belonged to the failed one. It is also shown when lastSyncAt is empty.
    if (status && status->lastError) {
        QString text = qs(*status->lastError) + ".";
        if (status->nextSyncAt)
            text += " Next try after " + qs(metadata::text::shortRelativeDateTime(*status->nextSyncAt)) + ".";
        return text;
    }
    if (!status || !status->lastSyncAt) return "Sync Now reads your Amazon library.";
    // With titles 40, matched 35 and updated 3 this gives "40 books at Amazon, 35 found in Tomery.
    // 3 changed."
    return QString::number(status->titles) + " books at Amazon, " + QString::number(status->matched) +
           " found in Tomery. " + QString::number(status->updated) + " changed.";
}

// A sync that was already running counts as a good answer, like one just started. Both return
// none, which syncNow() stores, so a problem left by an earlier press disappears.
std::optional<QString> AmazonSyncSettings::problemFor(const AmazonSyncStarted& answer) {
    switch (answer.kind) {
        case AmazonSyncStarted::Kind::notSignedIn: return QString("Sign in first.");
        case AmazonSyncStarted::Kind::noReader: return QString("This launch can\u2019t reach Amazon.");
        case AmazonSyncStarted::Kind::started:
        case AmazonSyncStarted::Kind::alreadyRunning: break;
    }
    return std::nullopt;
}

// The model is built from context_ and not from the parameter, which has been moved from by then;
// this relies on context_ being declared before library_.
AmazonSyncSettings::AmazonSyncSettings(SettingsContext context, QWidget* parent)
    : SettingsSection("Reading from Amazon", parent), context_(std::move(context)),
      library_(new LibrarySettingsModel(context_, this)) {
    // The switch.
    toggle_ = new QCheckBox("Sync reading from Amazon", this);
    WalkTargets::label(toggle_, "Sync reading from Amazon");
    {
        auto* row = new QWidget(this);
        auto* column = new QVBoxLayout(row);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        toggle_->setParent(row);
        column->addWidget(toggle_);
        column->addWidget(new SettingsFooter("A few times a day, reads how far you\u2019ve got in each book in your "
                                             "Amazon account. Nothing is ever changed at Amazon.",
                                             row));
        addRow(row);
    }
    // clicked comes from a press and not from setChecked(), so showing a stored value never writes
    // it back.
    connect(toggle_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::amazonSync()).set(on); });

    // The store.
    picker_ = new QComboBox(this);
    // Each item carries its store's enum number as data. Writing a choice and finding the current
    // one both go by that number, so the order of the items doesn't matter.
    for (const auto& [store, raw] : catalog::SettingEnum<AmazonStore>::cases)
        picker_->addItem(qs(catalog::title(store)), static_cast<int>(store));
    WalkTargets::label(picker_, "Amazon store");
    connect(picker_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::amazonStore()).set(static_cast<AmazonStore>(picker_->itemData(index).toInt()));
    });
    addRow(twoLineRow(this, plainLabel("Amazon store", this),
                      secondaryLabel("Where your account is. Only the United States store (amazon.com) has been "
                                     "tried by the tools Tomery follows.",
                                     this, false),
                      picker_));

    // The account.
    account_ = plainLabel({}, this);
    accountButton_ = new QPushButton(this);
    // What the button does is decided at the press from the current status: signed in signs out,
    // while signed out, expired or no row at all opens the sign-in sheet.
    connect(accountButton_, &QPushButton::clicked, this, [this] {
        if (status_ && status_->session == AmazonSession::signedIn) return signOut();
        showSignIn();
    });
    addRow(twoLineRow(this, plainLabel("Amazon account", this), account_, accountButton_));

    // The last sync.
    lastSync_ = plainLabel({}, this);
    detail_ = plainLabel({}, this);
    syncNow_ = new QPushButton("Sync Now", this);
    WalkTargets::label(syncNow_, "Amazon: Sync Now");
    connect(syncNow_, &QPushButton::clicked, this, &AmazonSyncSettings::syncNow);
    syncRow_ = twoLineRow(this, lastSync_, detail_, syncNow_);
    addRow(syncRow_);

    // The titles not matched.
    unmatchedCount_ = plainLabel({}, this);
    show_ = new QPushButton("Show\u2026", this);
    WalkTargets::label(show_, "Amazon: Show Not Matched");
    connect(show_, &QPushButton::clicked, this, &AmazonSyncSettings::showUnmatched);
    unmatchedRow_ = twoLineRow(this, unmatchedCount_,
                               secondaryLabel("Titles Tomery couldn\u2019t place, or could place more than one way. "
                                              "They are left alone, never guessed.",
                                              this, false),
                               show_);
    addRow(unmatchedRow_);

    problem_ = secondaryLabel({}, this, true);
    problem_->setWordWrap(true);
    addRow(problem_);
    setFooter(footerText);

    connect(library_, &LibrarySettingsModel::changed, this, &AmazonSyncSettings::refreshSettings);
    // A request that comes while the section is hidden is left raised here, and showEvent() picks
    // it up.
    connect(&SettingsRoute::shared(), &SettingsRoute::signInToAmazonChanged, this, [this] {
        if (isVisible()) handleSignInRoute();
    });
    // The observations start only after all the rows are built, because refresh() writes to nearly
    // every label and those pointers have no value before that. Without queries the section stays
    // in its signed-out form and delivered() stays false.
    if (context_.queries) {
        statusObservation_ = followRequest(*context_.queries, AmazonSyncStatus::rowQuery(),
                                           [this](const std::vector<AmazonSyncStatus>& rows) {
                                               // The row is stored and the labels are refreshed
                                               // before changed() goes out, so a listener reads the
                                               // new state from both.
                                               statusDelivered_ = true;
                                               status_ = rows.empty() ? std::nullopt
                                                                      : std::optional<AmazonSyncStatus>(rows.front());
                                               refresh();
                                               emit changed();
                                           });
        titlesObservation_ = followRequest(*context_.queries, catalog::AmazonTitle::unmatched(),
                                           [this](const std::vector<catalog::AmazonTitle>& rows) {
                                               titlesDelivered_ = true;
                                               unmatched_ = rows;
                                               refresh();
                                               emit changed();
                                           });
    }
    // Fills the controls from the settings and from an empty status, so the rows read properly
    // before a query has delivered.
    refreshSettings();
    refresh();
}

// Jobs in flight hold their own copy of this flag's pointer, so it outlives the section and tells
// their replies not to touch it.
AmazonSyncSettings::~AmazonSyncSettings() { *alive_ = false; }

void AmazonSyncSettings::refreshSettings() {
    const auto snapshot = library_->snapshot();
    {
        // The blocker keeps the programmatic change from being announced as a signal; its block
        // ends it before the picker gets one of its own.
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(snapshot.value(SettingKeys::amazonSync()));
    }
    const QSignalBlocker quiet(picker_);
    // A store with no item gives -1 from findData(), which leaves the picker with nothing
    // selected.
    picker_->setCurrentIndex(picker_->findData(static_cast<int>(snapshot.value(SettingKeys::amazonStore()))));
}

void AmazonSyncSettings::refresh() {
    const auto session = status_ ? status_->session : AmazonSession::signedOut;
    account_->setText(accountLine(status_));
    paint(account_, session == AmazonSession::expired);
    QString button = "Sign In\u2026";
    if (session == AmazonSession::signedIn) button = "Sign Out";
    if (session == AmazonSession::expired) button = "Sign In Again\u2026";
    // refresh() runs on every delivery, so the button is touched only when its text differs or it
    // has no accessible name yet. The walk label contains the text and has to change with it.
    if (accountButton_->text() != button || accountButton_->accessibleName().isEmpty()) {
        accountButton_->setText(button);
        WalkTargets::label(accountButton_, "Amazon: " + button);
    }

    // An expired session keeps the row, so the last result stays readable while sync is paused;
    // only signed out or no status hides it.
    setRowVisible(syncRow_, status_.has_value() && session != AmazonSession::signedOut);
    lastSync_->setText(lastSyncLine(status_));
    detail_->setText(detailLine(status_));
    paint(detail_, false);

    setRowVisible(unmatchedRow_, !unmatched_.empty());
    unmatchedCount_->setText("Not matched: " + QString::number(unmatched_.size()));
    // An open sheet follows the observed list, even down to an empty one, when the row that opened
    // it is hidden.
    if (unmatchedSheet_) unmatchedSheet_->setTitles(unmatched_);

    // Only a Sync Now answer changes problemText_, so the line survives query deliveries until the
    // next answer.
    problem_->setText(problemText_.value_or(QString()));
    setRowVisible(problem_, problemText_.has_value());
}

void AmazonSyncSettings::syncNow() {
    if (!context_.engine || !context_.workers || !context_.gui) return;
    const auto amazon = context_.engine->amazon();
    if (!amazon) return;
    // The job works on its own copies of the sync, the GUI executor and the flag. It carries the
    // section's pointer along but uses it only in the reply, after the flag has been checked.
    context_.workers->post([amazon, gui = context_.gui, alive = alive_, this] {
        const auto answer = amazon->runAndWait();
        gui->post([alive, answer, this] {
            // The check belongs in the reply and not in the job: the section can be destroyed
            // while the sync runs.
            if (!*alive) return;
            problemText_ = problemFor(answer);
            refresh();
            emit syncAnswered();
        });
    });
}

void AmazonSyncSettings::signOut() {
    if (!context_.engine || !context_.workers || !context_.gui) return;
    const auto amazon = context_.engine->amazon();
    if (!amazon) return;
    context_.workers->post([amazon, gui = context_.gui, alive = alive_, this] {
        (void)amazon->signOut();  // a failure leaves the row as it was, and that shows
        gui->post([alive, this] {
            // The signal is sent whatever signOut() returned: it says that the call has ended, not
            // that the session is gone.
            if (*alive) emit signedOut();
        });
    });
}

void AmazonSyncSettings::showSignIn() {
    // The guarded pointer turns null when the closed sheet is deleted, so a second press raises
    // the open sheet and a later one makes a new sheet.
    if (signInSheet_) {
        signInSheet_->raise();
        return;
    }
    // The store is read once, at opening; changing the picker afterwards doesn't affect a sheet
    // that is already open.
    const auto store = library_->snapshot().value(SettingKeys::amazonStore());
    // The parent is the window and not this section, so the sheet doesn't depend on the section's
    // lifetime; closing it deletes it.
    auto* sheet = new AmazonSignInSheet(context_, store, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    signInSheet_ = sheet;
    sheet->open();
}

void AmazonSyncSettings::showUnmatched() {
    if (unmatchedSheet_) {
        unmatchedSheet_->raise();
        return;
    }
    // The sheet starts from the titles known now, and refresh() hands it later lists.
    auto* sheet = new AmazonUnmatchedSheet(unmatched_, window());
    sheet->setAttribute(Qt::WA_DeleteOnClose);
    unmatchedSheet_ = sheet;
    sheet->open();
}

void AmazonSyncSettings::handleSignInRoute() {
    auto& route = SettingsRoute::shared();
    if (!route.signInToAmazon()) return;
    // Lowered before the sheet opens, so one request opens it once and the next showEvent() finds
    // nothing to do.
    route.setSignInToAmazon(false);
    showSignIn();
}

void AmazonSyncSettings::showEvent(QShowEvent* event) {
    SettingsSection::showEvent(event);
    handleSignInRoute();
}

}  // namespace tomery::app
