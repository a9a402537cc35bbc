#pragma once
// The "Send to Kindle by Email" section of the Devices pane: the Kindle's address (stored only when plausible, and
// written keystroke by keystroke through the settings' one ordered queue, so the last text typed is the one
// stored) and the account that sends, chosen from the mailer's accounts in a pull-down menu that ends with "Mail
// Accounts…", the dialog where the accounts and their passwords are kept. The section lists the accounts each time
// it comes on screen (off the GUI thread; the last answer stays) and takes up a pending request to put the cursor
// in the address field. Passwords never reach this section. GUI thread only.
#include "MailAccountsDialog.hpp"

#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "LibraryFS/Engine/KindleMailer.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QToolButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// The Kindle address field: shows what is typed while it has focus, else the stored address; stores the typed text
// trimmed of spaces and tabs when it is empty or plausible, and says "Not an email address yet" while the typed text
// isn't empty and isn't a plausible address once trimmed.
class AddressField : public QWidget {
    Q_OBJECT
public:
    AddressField(Binding<std::string> text, QWidget* parent = nullptr);

    QLineEdit* field() const { return field_; }
    QLabel* hint() const { return hint_; }
    const std::optional<QString>& typed() const { return typed_; }
    // Shows the stored address unless the field is being edited.
    void refresh();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void edited(const QString& text);

    Binding<std::string> text_;
    QLineEdit* field_;
    QLabel* hint_;
    std::optional<QString> typed_;
};

class SendToKindleSettings : public SettingsSection {
    Q_OBJECT
public:
    static constexpr const char* footerText =
        "Tomery sends each book through your mail account over an encrypted connection; its password stays in your "
        "keyring. EPUB is sent when a book has one, else PDF, RTF, TXT or HTML. Amazon no longer takes MOBI or AZW3 "
        "by email, and takes at most 50 MB and 25 files in one message, so bigger selections go as several.";

    explicit SendToKindleSettings(SettingsContext context, QWidget* parent = nullptr);
    ~SendToKindleSettings() override;

    // The listed accounts, then the stored sender when it is set and not among them.
    std::vector<std::string> accountChoices() const;
    // Stores the address as the sender (empty: the default account).
    void chooseSender(const std::string& address);
    // Asks the mailer for its accounts off the GUI thread; the answer arriving last stays.
    void loadAccounts();
    // Opens the accounts dialog over the settings window.
    void editAccounts();
    // Builds the Send-from menu as it stands now.
    void rebuildMenu();

    const std::optional<libraryfs::MailAccounts>& accounts() const { return accounts_; }
    QLabel* addressNeeded() const { return needed_; }
    AddressField* addressField() const { return address_; }
    QToolButton* sendFrom() const { return sendFrom_; }
    QMenu* sendFromMenu() const { return menu_; }
    QLabel* listingProblem() const { return problem_; }
    MailAccountsDialog* accountsDialog() const { return dialog_; }

signals:
    // The mailer answered a listing.
    void accountsLoaded();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<libraryfs::MailAccounts> accounts_;
    QWidget* neededRow_;
    QLabel* needed_;
    AddressField* address_;
    QToolButton* sendFrom_;
    QMenu* menu_;
    QLabel* problem_;
    QPointer<MailAccountsDialog> dialog_;
};

// The Send to Kindle command's way to the address: with `openSettings` (none before a library window has
// started: a beep and nothing else) it asks the section to focus the address, stores "devices" under
// "settingsPane", leaves any page and opens the settings window.
void openKindleAddressSettings(platform::PreferenceStore& preferences, const std::function<void()>& openSettings);

}  // namespace tomery::app
