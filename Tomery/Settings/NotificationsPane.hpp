#pragma once
// The Notifications pane: how finished imports are announced, whether long jobs, device copies and books a device
// marks read post a notification (five UI preferences, written at once), whether the release checks run (a library
// setting) and announce new volumes, and the book-data service's token.
//
// The token is never shown or kept here: the field starts empty, Return hands its text to the engine's token store
// and empties the field, and the prompt says whether a token is saved once the store has answered (a refused save
// keeps the prompt as it was and shows the keyring's error under the field). Loads and saves run one at a time, in
// order, off the GUI thread. "Check Now" asks the release checker for a check whatever the setting says. Without an
// engine, Return and Check Now do nothing. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Threads/SerialExecutor.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <memory>

namespace tomery::app {

class NotificationsPane : public SettingsForm {
    Q_OBJECT
public:
    static constexpr const char* hasTokenPrompt = "Set: type a new one, or clear it";
    static constexpr const char* noTokenPrompt = "Optional";

    explicit NotificationsPane(SettingsContext context, QWidget* parent = nullptr);
    ~NotificationsPane() override;

    LibrarySettingsModel& library() { return *library_; }
    bool hasToken() const { return hasToken_; }

    // Return in the token field.
    void saveToken();
    // Asks the release checker for a check now, off the GUI thread.
    void checkNow();

    QComboBox* importResults() const { return importResults_; }
    QCheckBox* longJobs() const { return longJobs_; }
    QCheckBox* device() const { return device_; }
    QCheckBox* markedRead() const { return markedRead_; }
    QCheckBox* releaseChecks() const { return releaseChecks_; }
    QCheckBox* newReleases() const { return newReleases_; }
    QLineEdit* tokenField() const { return token_; }
    QLabel* tokenProblem() const { return tokenProblem_; }
    QPushButton* checkNowButton() const { return checkNow_; }

signals:
    // The token store answered a load or a save.
    void tokenSettled();

private:
    QCheckBox* toggle(SettingsSection* section, const QString& title, const QString& note);
    void refresh();
    void setHasToken(bool has);
    void showProblem(const QString& problem);

    SettingsContext context_;
    LibrarySettingsModel* library_;
    std::shared_ptr<catalog::SerialExecutor> tokenCalls_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool hasToken_ = false;
    QComboBox* importResults_;
    QCheckBox* longJobs_;
    QCheckBox* device_;
    QCheckBox* markedRead_;
    QCheckBox* releaseChecks_;
    QCheckBox* newReleases_;
    SettingsSection* series_;
    QLineEdit* token_;
    QLabel* tokenProblem_;
    QPushButton* checkNow_;
};

}  // namespace tomery::app
