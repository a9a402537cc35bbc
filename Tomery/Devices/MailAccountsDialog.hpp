#pragma once
// The accounts Send to Kindle sends from, as a window-modal dialog: a list of accounts and, for the chosen one, its
// address, server, port (587 or 465), security (STARTTLS or TLS), user name and password. OK first puts every
// password typed into the keyring (an account whose server, port or user changed takes its old password along),
// removes the passwords of accounts that went, then writes the accounts file; a failure shows in the dialog, which
// stays open. The password field always starts empty: a stored password is never read back for the screen. The
// work of OK runs off the GUI thread. GUI thread only.
#include "SendToKindle/MailAccountsFile.hpp"
#include "SendToKindle/MailPasswords.hpp"

#include "Catalog/Threads/Executor.hpp"

#include <QComboBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class MailAccountsDialog : public QDialog {
    Q_OBJECT
public:
    MailAccountsDialog(sendtokindle::MailAccountsFile file, std::shared_ptr<sendtokindle::MailPasswords> passwords,
                       std::shared_ptr<catalog::Executor> workers, std::shared_ptr<catalog::Executor> gui,
                       QWidget* parent = nullptr);
    ~MailAccountsDialog() override;

    // What OK checks before anything is stored; empty when the accounts can be saved.
    QString problemWith() const;

    // Adds an empty account and chooses it.
    void addAccount();
    void removeAccount();
    // OK: stores passwords, then the file; closes once both are done.
    void save();

    QListWidget* list() const { return list_; }
    QLineEdit* address() const { return address_; }
    QLineEdit* server() const { return server_; }
    QComboBox* port() const { return port_; }
    QComboBox* security() const { return security_; }
    QLineEdit* user() const { return user_; }
    QLineEdit* password() const { return password_; }
    QLabel* problem() const { return problem_; }
    QPushButton* okButton() const { return ok_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* removeButton() const { return remove_; }

signals:
    // OK finished: saved (and closed), or shown a problem.
    void saved(bool ok);

private:
    struct Entry {
        sendtokindle::MailAccount account;
        std::optional<std::string> originalKey;  // the keyring key it had when the dialog opened
        std::string typedPassword;               // empty: unchanged
    };

    void choose(int row);
    void takeFields();
    void showProblem(const QString& text);
    QString rowTitle(const Entry& entry) const;

    sendtokindle::MailAccountsFile file_;
    std::shared_ptr<sendtokindle::MailPasswords> passwords_;
    std::shared_ptr<catalog::Executor> workers_;
    std::shared_ptr<catalog::Executor> gui_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::vector<Entry> entries_;
    std::vector<std::string> removedKeys_;
    int current_ = -1;
    bool filling_ = false;

    QListWidget* list_;
    QLineEdit* address_;
    QLineEdit* server_;
    QComboBox* port_;
    QComboBox* security_;
    QLineEdit* user_;
    QLineEdit* password_;
    QLabel* problem_;
    QPushButton* add_;
    QPushButton* remove_;
    QPushButton* ok_;
};

}  // namespace tomery::app
