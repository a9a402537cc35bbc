#pragma once
// The "Reading from Amazon" section of the Devices pane: the scheduled sync's switch, the Amazon store, the account
// with its sign-in, sign-out and the session's state, the last sync and what it found with Sync Now, and the titles
// no book was matched to. It keeps nothing of its own: the status row and the unmatched titles are observed
// queries, actions go to the engine's Amazon sync off the GUI thread, and the settings' deep link opens the
// sign-in sheet. GUI thread only.
#include "AmazonSignInSheet.hpp"
#include "AmazonUnmatchedSheet.hpp"

#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/AmazonSyncStatus.hpp"
#include "Catalog/Records/AmazonTitle.hpp"
#include "LibraryFS/Engine/AmazonSetup.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class AmazonSyncSettings : public SettingsSection {
    Q_OBJECT
public:
    static constexpr const char* footerText =
        "Only books bought from Amazon are expected here: books you sent by email or copied over USB reportedly "
        "don\u2019t appear in Amazon\u2019s web reader, so their progress comes from your Kindle when it\u2019s plugged "
        "in. Progress in this account counts as yours: it sets Reading, and Read at the \u201CMark as read at\u201D "
        "percentage. Books you set by hand are left alone. Amazon has no public way to do this; Tomery reads what its "
        "web reader reads, which may stop working without notice. Your sign-in is kept in your keyring.";

    explicit AmazonSyncSettings(SettingsContext context, QWidget* parent = nullptr);
    ~AmazonSyncSettings() override;

    // The lines of the account and sync rows for a status row (none: signed out, never synced). Dates are shown by
    // the People rules, in local time.
    static QString accountLine(const std::optional<catalog::AmazonSyncStatus>& status);
    static QString lastSyncLine(const std::optional<catalog::AmazonSyncStatus>& status);
    static QString detailLine(const std::optional<catalog::AmazonSyncStatus>& status);
    // The problem line's text for a Sync Now answer; none: no line.
    static std::optional<QString> problemFor(const libraryfs::AmazonSyncStarted& answer);

    // The controls' actions, as the buttons run them.
    void syncNow();
    void signOut();
    void showSignIn();
    void showUnmatched();
    // Lowers a raised deep-link flag and opens the sign-in sheet.
    void handleSignInRoute();

    const std::optional<catalog::AmazonSyncStatus>& status() const { return status_; }
    const std::vector<catalog::AmazonTitle>& unmatched() const { return unmatched_; }
    bool delivered() const { return statusDelivered_ && titlesDelivered_; }
    LibrarySettingsModel& library() { return *library_; }

    QCheckBox* syncToggle() const { return toggle_; }
    QComboBox* storePicker() const { return picker_; }
    QLabel* account() const { return account_; }
    QPushButton* accountButton() const { return accountButton_; }
    QWidget* syncRow() const { return syncRow_; }
    QLabel* lastSync() const { return lastSync_; }
    QLabel* detail() const { return detail_; }
    QPushButton* syncNowButton() const { return syncNow_; }
    QWidget* unmatchedRow() const { return unmatchedRow_; }
    QLabel* unmatchedCount() const { return unmatchedCount_; }
    QPushButton* showButton() const { return show_; }
    QLabel* problem() const { return problem_; }
    AmazonSignInSheet* signInSheet() const { return signInSheet_; }
    AmazonUnmatchedSheet* unmatchedSheet() const { return unmatchedSheet_; }

signals:
    // An observed query delivered.
    void changed();
    // A Sync Now answer arrived (after the problem line took it).
    void syncAnswered();
    // A sign-out came back.
    void signedOut();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshSettings();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    catalog::ObservationHandle statusObservation_;
    catalog::ObservationHandle titlesObservation_;
    std::optional<catalog::AmazonSyncStatus> status_;
    std::vector<catalog::AmazonTitle> unmatched_;
    bool statusDelivered_ = false;
    bool titlesDelivered_ = false;
    std::optional<QString> problemText_;

    QCheckBox* toggle_;
    QComboBox* picker_;
    QLabel* account_;
    QPushButton* accountButton_;
    QWidget* syncRow_;
    QLabel* lastSync_;
    QLabel* detail_;
    QPushButton* syncNow_;
    QWidget* unmatchedRow_;
    QLabel* unmatchedCount_;
    QPushButton* show_;
    QLabel* problem_;
    QPointer<AmazonSignInSheet> signInSheet_;
    QPointer<AmazonUnmatchedSheet> unmatchedSheet_;
};

}  // namespace tomery::app
