/*
 * Edits a working copy of the mail accounts and stores nothing until OK is pressed. choose() shows
 * the selected entry in the fields, takeFields() copies edits back into it, and entries_ runs
 * parallel to the rows of list_, so both must be changed together. save() checks the entries, then
 * hands copies to a worker, which updates the passwords and writes the accounts file. The outcome
 * returns to the GUI executor, which closes the dialog or shows the error. Throughout, originalKey
 * is the link between an edited account and the password stored for it before.
 */
#include "MailAccountsDialog.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Records/KindleAddress.hpp"
#include "Metadata/TextTools.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>

namespace tomery::app {

using sendtokindle::MailAccount;
using sendtokindle::MailPasswords;

namespace {

// Used for the address, server and user name. The password is taken as typed, since spaces in it
// may count.
std::string trimmed(const QLineEdit* field) {
    return std::string(metadata::text::trim(field->text().toStdString()));
}

// The password's key depends on user, server and port, so editing one of these means the stored
// password has to move. A change to the address or security alone leaves the key as it was.
std::string keyOf(const MailAccount& account) { return MailPasswords::key(account.user, account.server, account.port); }

}  // namespace

MailAccountsDialog::MailAccountsDialog(sendtokindle::MailAccountsFile file,
                                       std::shared_ptr<sendtokindle::MailPasswords> passwords,
                                       std::shared_ptr<catalog::Executor> workers,
                                       std::shared_ptr<catalog::Executor> gui, QWidget* parent)
    : QDialog(parent), file_(std::move(file)), passwords_(std::move(passwords)), workers_(std::move(workers)),
      gui_(std::move(gui)) {
    setObjectName("mailAccounts");
    setWindowTitle("Mail Accounts");
    setWindowModality(Qt::WindowModal);

    auto* column = new QVBoxLayout(this);
    auto* sides = new QHBoxLayout();
    auto* listColumn = new QVBoxLayout();
    list_ = new QListWidget(this);
    list_->setAccessibleName("Accounts");
    list_->setMinimumWidth(200);
    listColumn->addWidget(list_, 1);
    auto* listButtons = new QHBoxLayout();
    add_ = new QPushButton("Add", this);
    remove_ = new QPushButton("Remove", this);
    listButtons->addWidget(add_);
    listButtons->addWidget(remove_);
    listButtons->addStretch(1);
    listColumn->addLayout(listButtons);
    sides->addLayout(listColumn);

    auto* form = new QFormLayout();
    const auto line = [this, form](const QString& label) {
        auto* field = new QLineEdit(this);
        field->setAccessibleName(label);
        field->setMinimumWidth(240);
        form->addRow(label, field);
        return field;
    };
    address_ = line("Address");
    address_->setPlaceholderText("you@example.com");
    server_ = line("Server");
    server_->setPlaceholderText("smtp.example.com");
    port_ = new QComboBox(this);
    port_->setAccessibleName("Port");
    port_->addItem("587", 587);
    port_->addItem("465", 465);
    form->addRow("Port", port_);
    security_ = new QComboBox(this);
    security_->setAccessibleName("Security");
    security_->addItem("STARTTLS", static_cast<int>(MailAccount::Security::startTLS));
    security_->addItem("TLS", static_cast<int>(MailAccount::Security::tls));
    form->addRow("Security", security_);
    user_ = line("User name");
    password_ = line("Password");
    password_->setEchoMode(QLineEdit::Password);
    sides->addLayout(form, 1);
    column->addLayout(sides, 1);

    problem_ = problemLabel(this);
    problem_->setObjectName("problem");
    problem_->hide();
    column->addWidget(problem_);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    ok_ = buttons->button(QDialogButtonBox::Ok);
    column->addWidget(buttons);

    // The ports' usual security goes with them.
    connect(port_, &QComboBox::activated, this, [this](int index) {
        // The indexes follow the order in which the items were added: 0 is STARTTLS, 1 is TLS.
        // Setting the index from code doesn't emit activated, so takeFields() is called by hand.
        security_->setCurrentIndex(port_->itemData(index).toInt() == 465 ? 1 : 0);
        takeFields();
    });
    connect(security_, &QComboBox::activated, this, [this] { takeFields(); });
    // textEdited reports typing but not setText(), so filling the fields for another row isn't
    // taken as an edit.
    for (auto* field : {address_, server_, user_, password_})
        connect(field, &QLineEdit::textEdited, this, [this] { takeFields(); });
    // Connected before the list is filled, so that selecting row 0 at the end of the constructor
    // runs choose() through this signal.
    connect(list_, &QListWidget::currentRowChanged, this, &MailAccountsDialog::choose);
    connect(add_, &QPushButton::clicked, this, &MailAccountsDialog::addAccount);
    connect(remove_, &QPushButton::clicked, this, &MailAccountsDialog::removeAccount);
    // OK leads to save() and not to accept(), because the dialog must stay open until the worker
    // has reported success.
    connect(buttons, &QDialogButtonBox::accepted, this, &MailAccountsDialog::save);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);

    auto loaded = file_.load();
    if (!loaded) showProblem(qs(loaded.error()));
    else
        for (const auto& account : *loaded) entries_.push_back({account, keyOf(account), {}});
    for (const auto& entry : entries_) list_->addItem(rowTitle(entry));
    // An empty list has no row change to report, so choose(-1) is called directly to clear and
    // disable the fields.
    if (!entries_.empty()) list_->setCurrentRow(0);
    else choose(-1);
}

// Work posted by save() may finish after the dialog is gone. It holds its own copy of the pointer
// to this flag and checks it before using the dialog.
MailAccountsDialog::~MailAccountsDialog() { *alive_ = false; }

QString MailAccountsDialog::rowTitle(const Entry& entry) const {
    return entry.account.address.empty() ? QString("New Account") : qs(entry.account.address);
}

// Makes the given row the current one and fills the fields from its entry. A row outside entries_
// becomes -1, which shows a blank account with the fields disabled. filling_ keeps takeFields()
// from writing half-filled fields into the entry.
void MailAccountsDialog::choose(int row) {
    current_ = row >= 0 && row < static_cast<int>(entries_.size()) ? row : -1;
    filling_ = true;
    const bool any = current_ >= 0;
    for (QWidget* field : std::initializer_list<QWidget*>{address_, server_, port_, security_, user_, password_})
        field->setEnabled(any);
    remove_->setEnabled(any);
    const MailAccount shown = any ? entries_[current_].account : MailAccount{};
    address_->setText(qs(shown.address));
    server_->setText(qs(shown.server));
    port_->setCurrentIndex(shown.port == 465 ? 1 : 0);
    security_->setCurrentIndex(shown.security == MailAccount::Security::tls ? 1 : 0);
    user_->setText(qs(shown.user));
    // A stored password stays where it is; only a new one is typed here.
    password_->clear();
    // The field is always emptied, so the placeholder tells the state: an entry with an original
    // key starts as "Kept in your keyring", and a password typed in this session turns that into
    // "Changed".
    password_->setPlaceholderText(any && entries_[current_].originalKey ? "Kept in your keyring" : QString());
    if (any && !entries_[current_].typedPassword.empty()) password_->setPlaceholderText("Changed");
    filling_ = false;
}

// Copies the fields into the current entry and renames its row, since the title comes from the
// address.
void MailAccountsDialog::takeFields() {
    if (filling_ || current_ < 0) return;
    auto& entry = entries_[current_];
    entry.account.address = trimmed(address_);
    entry.account.server = trimmed(server_);
    entry.account.port = port_->currentData().toInt();
    entry.account.security = security_->currentData().toInt() == static_cast<int>(MailAccount::Security::tls)
                                 ? MailAccount::Security::tls
                                 : MailAccount::Security::startTLS;
    entry.account.user = trimmed(user_);
    // An empty field means no new password here: choose() clears it on each switch, so copying the
    // empty text would lose a password typed earlier for this entry.
    if (!password_->text().isEmpty()) entry.typedPassword = password_->text().toStdString();
    if (auto* item = list_->item(current_)) item->setText(rowTitle(entry));
}

void MailAccountsDialog::addAccount() {
    // The entry must be added before its row is selected, because the selection runs choose(),
    // which reads entries_. Having no original key, it has no stored password to move or remove.
    entries_.push_back({MailAccount{}, std::nullopt, {}});
    list_->addItem(rowTitle(entries_.back()));
    list_->setCurrentRow(static_cast<int>(entries_.size()) - 1);
    address_->setFocus();
}

void MailAccountsDialog::removeAccount() {
    if (current_ < 0) return;
    const int row = current_;
    // The key is only noted here. The password itself is removed by the worker in save(), so
    // Cancel leaves it stored.
    if (entries_[row].originalKey) removedKeys_.push_back(*entries_[row].originalKey);
    entries_.erase(entries_.begin() + row);
    current_ = -1;
    // takeItem() hands the item over to the caller, hence the delete. Taking it can also report a
    // row change numbered from before the removal, when entries_ is already shorter, so choose()
    // runs once more with the row that is current in the end.
    delete list_->takeItem(row);
    choose(list_->currentRow());
}

// Returns the first problem in list order, or an empty text when there is none. It is prefixed
// with the row's title, so an entry without an address reads "New Account: …".
QString MailAccountsDialog::problemWith() const {
    for (const auto& entry : entries_) {
        const auto& account = entry.account;
        const auto name = rowTitle(entry);
        if (!catalog::KindleAddress::isPlausible(account.address))
            return name + ": the address isn\u2019t an email address.";
        if (account.server.empty()) return name + ": a server is needed.";
        if (account.user.empty()) return name + ": a user name is needed.";
    }
    return {};
}

void MailAccountsDialog::showProblem(const QString& text) {
    problem_->setText(text);
    problem_->setVisible(!text.isEmpty());
}

// Each attempt ends in one saved() signal while the dialog exists: false at once for a problem
// found here, otherwise the worker's result once it is back on the GUI executor.
void MailAccountsDialog::save() {
    takeFields();
    if (const auto problem = problemWith(); !problem.isEmpty()) {
        showProblem(problem);
        emit saved(false);
        return;
    }
    if (!workers_ || !gui_ || !passwords_) {
        showProblem("The accounts can\u2019t be saved in this launch.");
        emit saved(false);
        return;
    }
    showProblem({});
    // Stays disabled until the worker answers, so a second press can't start another save beside
    // the first.
    ok_->setEnabled(false);
    std::vector<MailAccount> accounts;
    for (const auto& entry : entries_) accounts.push_back(entry.account);
    // The worker gets copies of the entries and removed keys, so edits made meanwhile don't reach
    // it. It passes the dialog pointer on but doesn't use it itself.
    workers_->post([passwords = passwords_, file = file_, entries = entries_, removed = removedKeys_,
                    accounts = std::move(accounts), gui = gui_, alive = alive_, this] {
        // The order is passwords first, then removal of old ones, then the file. An error returns
        // at once, so a failed password step leaves the accounts file unwritten, though earlier
        // password changes stay in place.
        const auto work = [&]() -> std::expected<void, std::string> {
            std::vector<std::string> kept;
            for (const auto& entry : entries) {
                const auto key = keyOf(entry.account);
                kept.push_back(key);
                // A typed password is stored under the new key. Otherwise, if the key changed, the
                // old password is copied: moving from port 587 to 465 reads it under the old key
                // and writes it under the new one.
                if (!entry.typedPassword.empty()) {
                    if (auto set = passwords->setPassword(key, entry.typedPassword); !set) return set;
                } else if (entry.originalKey && *entry.originalKey != key) {
                    auto old = passwords->password(*entry.originalKey);
                    if (!old) return std::unexpected(old.error());
                    // Finding no password under the old key isn't an error; there is just nothing
                    // to copy.
                    if (*old)
                        if (auto set = passwords->setPassword(key, **old); !set) return set;
                }
            }
            // Candidates for removal are the removed accounts' keys and all original keys, less
            // those still in use. An account removed and added again with the same user, server
            // and port thus keeps its password, while the old key of a moved account is dropped.
            std::vector<std::string> gone = removed;
            for (const auto& entry : entries)
                if (entry.originalKey) gone.push_back(*entry.originalKey);
            for (const auto& key : gone)
                if (std::find(kept.begin(), kept.end(), key) == kept.end())
                    if (auto dropped = passwords->removePassword(key); !dropped) return dropped;
            return file.save(accounts);
        };
        auto done = work();
        gui->post([alive, done = std::move(done), this] {
            // Must come before any use of the dialog, which may have been destroyed while the
            // worker ran.
            if (!*alive) return;
            ok_->setEnabled(true);
            if (!done) {
                showProblem(qs(done.error()));
                emit saved(false);
                return;
            }
            // Emitted before accept(), so listeners hear of the result before the dialog closes.
            emit saved(true);
            accept();
        });
    });
}

}  // namespace tomery::app
