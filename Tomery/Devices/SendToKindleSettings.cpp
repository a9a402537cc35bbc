/*
 * Builds the settings rows for the Kindle address and the sending account and keeps them in step
 * with the stored settings. Both values live in the library settings model: edits are written
 * through its string bindings, and its changed signal leads to refresh(), which redraws the rows
 * from a snapshot. The account list takes another path: loadAccounts() asks the mailer on a
 * worker, posts the answer back to the GUI executor and refreshes there. The accounts dialog feeds
 * into the same path, since a successful save loads the list again. openKindleAddressSettings()
 * leaves a focus request in the shared route, which showEvent() takes up.
 */
#include "SendToKindleSettings.hpp"

#include "MailAccountsDialog.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "Tomery/Common/MenuPicker.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsPane.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Records/KindleAddress.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/TextTools.hpp"

#include <QEvent>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tomery::app {

using catalog::SettingKeys;

namespace {

// Only a label for the empty sender; choosing it stores an empty string, not this text.
constexpr const char* defaultSender = "First mail account";

// A row of a title with its description (wrapping) on the leading side and the control on the trailing side.
QWidget* labelledRow(QWidget* parent, const QString& title, const QString& description, QWidget* control) {
    auto* row = new QWidget(parent);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    labels->addWidget(plainLabel(title, row));
    auto* second = secondaryLabel(description, row, false);
    second->setWordWrap(true);
    labels->addWidget(second);
    layout->addLayout(labels, 1);
    control->setParent(row);
    // A control that already has an accessible name keeps it; otherwise the row's title becomes
    // its name.
    if (control->accessibleName().isEmpty()) control->setAccessibleName(title);
    layout->addWidget(control, 0, Qt::AlignTop);
    return row;
}

}  // namespace

AddressField::AddressField(Binding<std::string> text, QWidget* parent) : QWidget(parent), text_(std::move(text)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    field_ = new QLineEdit(this);
    field_->setPlaceholderText("name@kindle.com");
    field_->setFixedWidth(260);
    // The field is a plain QLineEdit, so this widget learns that it lost focus by filtering its
    // events.
    field_->installEventFilter(this);
    column->addWidget(field_, 0, Qt::AlignRight);
    hint_ = secondaryLabel("Not an email address yet", this, true);
    hint_->hide();
    column->addWidget(hint_, 0, Qt::AlignRight);
    // textEdited fires for the person's edits but not for setText(), so refresh() can fill the
    // field without storing anything or marking it as being edited.
    connect(field_, &QLineEdit::textEdited, this, &AddressField::edited);
    refresh();
}

// Remembers the raw text, then decides whether its trimmed form is stored. An implausible,
// non-empty text returns before set(), so the address stored earlier stays while the person is
// still typing. Emptying the field stores the empty string and shows no hint.
void AddressField::edited(const QString& text) {
    typed_ = text;
    const std::string trimmed(metadata::text::trimSpacesAndTabs(text.toStdString()));
    const bool plausible = catalog::KindleAddress::isPlausible(trimmed);
    // Spaces alone clear the address and still say why nothing else was stored.
    hint_->setVisible(!text.isEmpty() && !plausible);
    if (!trimmed.empty() && !plausible) return;
    text_.set(trimmed);
}

bool AddressField::eventFilter(QObject* watched, QEvent* event) {
    if (watched == field_ && event->type() == QEvent::FocusOut) {
        // typed_ has to go before refresh(), which would otherwise show the typed text again. An
        // unfinished address is thereby replaced by the stored one. The event is not consumed, so
        // the line edit still does its own focus handling.
        typed_.reset();
        hint_->hide();
        refresh();
    }
    return QWidget::eventFilter(watched, event);
}

void AddressField::refresh() {
    const QString shown = typed_ ? *typed_ : qs(text_.get());
    // setText() moves the cursor to the end and clears the undo history, so it is skipped when the
    // text already matches. During typing typed_ equals the field's text, and a refresh set off by
    // a settings change leaves the cursor alone.
    if (field_->text() != shown) field_->setText(shown);
}

SendToKindleSettings::SendToKindleSettings(SettingsContext context, QWidget* parent)
    : SettingsSection("Send to Kindle by Email", parent), context_(std::move(context)),
      library_(new LibrarySettingsModel(context_, this)) {
    neededRow_ = new QWidget(this);
    auto* neededLayout = new QHBoxLayout(neededRow_);
    neededLayout->setContentsMargins(0, 0, 0, 0);
    auto* info = new QLabel(neededRow_);
    info->setPixmap(symbolIcon("info.circle").pixmap(16, 16));
    neededLayout->addWidget(info, 0, Qt::AlignTop);
    needed_ = secondaryLabel("To send by email, enter your Kindle\u2019s address. Amazon only accepts mail from "
                             "addresses on your Approved Personal Document E-mail List.",
                             neededRow_, false);
    needed_->setWordWrap(true);
    neededLayout->addWidget(needed_, 1);
    WalkTargets::label(neededRow_, "Kindle address needed");
    addRow(neededRow_);

    address_ = new AddressField(library_->stringBinding(SettingKeys::kindleEmail()), this);
    WalkTargets::label(address_->field(), "Kindle address");
    addRow(labelledRow(this, "Kindle address", "Shown in Amazon\u2019s Preferences \u203A Personal Document Settings.",
                       address_));

    sendFrom_ = new MenuPicker(this);
    sendFrom_->setFixedWidth(260);
    menu_ = new QMenu(sendFrom_);
    sendFrom_->setMenu(menu_);
    WalkTargets::label(sendFrom_, "Send from");
    // The menu is also rebuilt right before it opens, so its items and check marks match the
    // settings at that moment.
    connect(menu_, &QMenu::aboutToShow, this, &SendToKindleSettings::rebuildMenu);
    addRow(labelledRow(this, "Send from", "A mail account. It must be on Amazon\u2019s approved list.", sendFrom_));

    problem_ = secondaryLabel({}, this, true);
    problem_->setWordWrap(true);
    addRow(problem_);
    setFooter(footerText);

    connect(library_, &LibrarySettingsModel::changed, this, &SendToKindleSettings::refresh);
    // Comes last because refresh() uses the rows, the address field, the menu and the problem
    // label made above.
    refresh();
}

// Answers still on their way hold a share of this flag and return without touching the destroyed
// section.
SendToKindleSettings::~SendToKindleSettings() { *alive_ = false; }

// With a and b listed, a stored sender c gives a, b, c, while a stored b gives a, b. Before the
// first answer, or after a failed listing, only the stored sender is offered.
std::vector<std::string> SendToKindleSettings::accountChoices() const {
    std::vector<std::string> choices;
    if (accounts_ && accounts_->kind == libraryfs::MailAccounts::Kind::list) choices = accounts_->addresses;
    const auto stored = library_->snapshot().value(SettingKeys::kindleEmailFrom());
    if (!stored.empty() && std::find(choices.begin(), choices.end(), stored) == choices.end())
        choices.push_back(stored);
    return choices;
}

void SendToKindleSettings::chooseSender(const std::string& address) {
    if (!context_.engine) return;
    library_->stringBinding(SettingKeys::kindleEmailFrom()).set(address);
}

// The mailer and the GUI executor are fetched here, before the work is posted. The worker merely
// carries this along; it is dereferenced on the GUI thread after the alive check, the thread that
// also destroys the section, so the two can't interleave.
void SendToKindleSettings::loadAccounts() {
    if (!context_.engine || !context_.workers || !context_.gui) return;
    context_.workers->post([mailer = context_.engine->mailer(), gui = context_.gui, alive = alive_, this] {
        // Without a mailer the answer is an empty listing.
        auto answer = mailer ? mailer->accounts() : libraryfs::MailAccounts::listing({});
        gui->post([alive, answer = std::move(answer), this] {
            if (!*alive) return;
            accounts_ = answer;
            refresh();
            emit accountsLoaded();
        });
    });
}

void SendToKindleSettings::editAccounts() {
    if (!context_.mailAccounts) return;
    // dialog_ is a QPointer and the dialog deletes itself on close, so it turns null by itself and
    // the next call builds a new dialog. While one exists, it is raised instead of opening a
    // second.
    if (dialog_) {
        dialog_->raise();
        return;
    }
    auto* dialog = new MailAccountsDialog(*context_.mailAccounts, context_.mailPasswords, context_.workers,
                                          context_.gui, window());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &MailAccountsDialog::saved, this, [this](bool ok) {
        if (ok) loadAccounts();
    });
    dialog_ = dialog;
    // open() returns at once, which is why the dialog lives on the heap and reports through saved.
    dialog->open();
}

void SendToKindleSettings::rebuildMenu() {
    menu_->clear();
    const auto stored = library_->snapshot().value(SettingKeys::kindleEmailFrom());
    // Adds one checkable sender item. The helper may hold stored by reference because it is used
    // only within this method; the click handler runs later and so copies the address.
    const auto item = [this, &stored](const QString& title, const std::string& address) {
        auto* action = menu_->addAction(inspector::buttonTitle(title));
        action->setCheckable(true);
        action->setChecked(address == stored);
        if (address == stored) action->setIcon(symbolIcon("checkmark"));
        connect(action, &QAction::triggered, this, [this, address] { chooseSender(address); });
    };
    // The empty address matches an empty stored sender, so this item is the checked one when no
    // account was chosen.
    item(defaultSender, {});
    const auto choices = accountChoices();
    if (!choices.empty()) menu_->addSeparator();
    for (const auto& choice : choices) item(qs(choice), choice);
    menu_->addSeparator();
    connect(menu_->addAction("Load Mail Accounts\u2026"), &QAction::triggered, this,
            &SendToKindleSettings::loadAccounts);
    auto* edit = menu_->addAction("Mail Accounts\u2026");
    // Without an accounts file there is nothing for editAccounts() to open, so the item is greyed
    // out.
    edit->setEnabled(context_.mailAccounts.has_value());
    connect(edit, &QAction::triggered, this, &SendToKindleSettings::editAccounts);
}

void SendToKindleSettings::refresh() {
    const auto snapshot = library_->snapshot();
    const bool noAddress = snapshot.value(SettingKeys::kindleEmail()).empty();
    setRowVisible(neededRow_, noAddress);
    address_->refresh();
    const auto sender = snapshot.value(SettingKeys::kindleEmailFrom());
    sendFrom_->setText(inspector::buttonTitle(sender.empty() ? QString(defaultSender) : qs(sender)));
    // Before the first answer accounts_ is empty, which counts as not failed and keeps the problem
    // row hidden.
    const bool failed = accounts_ && accounts_->kind == libraryfs::MailAccounts::Kind::failed;
    problem_->setText(failed ? "Couldn\u2019t list the mail accounts: " + qs(accounts_->failure) + "." : QString());
    setRowVisible(problem_, failed);
    rebuildMenu();
}

void SendToKindleSettings::showEvent(QShowEvent* event) {
    SettingsSection::showEvent(event);
    loadAccounts();
    auto& route = SettingsRoute::shared();
    if (route.focusKindleAddress()) {
        // Cleared as it is taken, so showing the section again later doesn't pull the cursor into
        // the field.
        route.setFocusKindleAddress(false);
        address_->field()->setFocus(Qt::OtherFocusReason);
    }
}

void openKindleAddressSettings(platform::PreferenceStore& preferences, const std::function<void()>& openSettings) {
    if (!openSettings) return Beeper::beep();
    auto& route = SettingsRoute::shared();
    // The request, the pane and the page are all set before openSettings(), because the section
    // reads the request when it is shown.
    route.setFocusKindleAddress(true);
    preferences.set(settingspanes::preferenceKey, std::string(settingspanes::rawValue(SettingsPane::devices)));
    route.setPage(std::nullopt);
    openSettings();
}

}  // namespace tomery::app
