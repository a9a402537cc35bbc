#pragma once
// The Backups & Trash pane: daily catalog backups, how many are kept, the latest one, backing up now and restoring
// (in the restore sheet); where deleted books go, what Recently Deleted holds (an observed query of its own, switched
// from a placeholder to the totals when the pane comes on screen), showing and emptying it. Actions run off the GUI
// thread and return at once; their progress shows as jobs. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Records/CatalogBackup.hpp"
#include "Catalog/Records/DeletedTotals.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QStackedWidget>
#include <QTreeWidget>

#include <chrono>
#include <optional>
#include <string>
#include <vector>



namespace tomery::app {

namespace backuptexts {

// A date as the pane writes it: medium date, short time, recent days named (one formatter for the process).
std::string dateText(std::chrono::system_clock::time_point time);
// "None yet", or the date and the size of the latest backup.
std::string latestText(const catalog::BackupRecord& record);
// "Empty", "1 book · 25 KB", "1,234 books · 3 MB".
std::string totalsText(const catalog::DeletedTotals& totals);
// "Delete 1 book for good?", "Delete 2 books for good?".
std::string emptyTitle(std::int64_t count);

}  // namespace backuptexts

class RestoreSheet : public QDialog {
    Q_OBJECT
public:
    RestoreSheet(SettingsContext context, QWidget* parent);

    // Loads the list off the GUI thread (each time the sheet comes on screen); the newest is chosen.
    void load();
    bool isLoaded() const { return backups_.has_value(); }
    const std::optional<std::vector<catalog::CatalogBackup>>& backups() const { return backups_; }
    std::optional<std::filesystem::path> chosen() const;
    // Asks to restore the chosen backup: a confirmation naming its date.
    void confirm();
    QMessageBox* confirmation() const { return confirmation_; }
    // Writes the restore request for the chosen backup and quits; a refused request is shown and the sheet stays.
    void quitAndRestore();

    QTreeWidget* list() const { return list_; }
    QLabel* empty() const { return empty_; }
    QLabel* problem() const { return problem_; }
    QPushButton* restore() const { return restore_; }
    QPushButton* cancel() const { return cancel_; }

protected:
    void showEvent(QShowEvent* event) override;

signals:
    void loaded();

private:
    void showBackups(std::vector<catalog::CatalogBackup> backups);
    void updateRestore();

    SettingsContext context_;
    std::optional<std::vector<catalog::CatalogBackup>> backups_;
    QStackedWidget* stack_;
    QTreeWidget* list_;
    QLabel* empty_;
    QLabel* problem_;
    QPushButton* cancel_;
    QPushButton* restore_;
    QPointer<QMessageBox> confirmation_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

class BackupsPane : public SettingsForm {
    Q_OBJECT
public:
    explicit BackupsPane(SettingsContext context, QWidget* parent = nullptr);
    ~BackupsPane() override;

    LibrarySettingsModel& library() { return *library_; }
    const catalog::DeletedTotals& deleted() const { return deleted_; }
    bool showsTotals() const { return totalsFollowed_; }

    void backUpNow();
    RestoreSheet* openRestoreSheet();
    RestoreSheet* restoreSheet() const { return sheet_; }
    void showRecentlyDeleted();
    // Asks to empty Recently Deleted: a confirmation titled with the count.
    void confirmEmpty();
    QMessageBox* emptyConfirmation() const { return emptyConfirmation_; }
    void empty();

    QCheckBox* daily() const { return daily_; }
    QComboBox* keep() const { return keep_; }
    QLabel* latest() const { return latest_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* backUpButton() const { return backUp_; }
    QComboBox* destination() const { return destination_; }
    QLabel* totals() const { return totals_; }
    QPushButton* showButton() const { return show_; }
    QPushButton* emptyButton() const { return empty_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void refreshTotals();
    void followTotals(const catalog::DeletedTotals::Query& query);

    SettingsContext context_;
    LibrarySettingsModel* library_;
    catalog::DeletedTotals deleted_;
    catalog::ObservationHandle totalsObservation_;
    bool totalsFollowed_ = false;
    QCheckBox* daily_;
    QComboBox* keep_;
    QLabel* latest_;
    QPushButton* restore_;
    QPushButton* backUp_;
    QComboBox* destination_;
    QLabel* totals_;
    QPushButton* show_;
    QPushButton* empty_;
    QPointer<RestoreSheet> sheet_;
    QPointer<QMessageBox> emptyConfirmation_;
};

}  // namespace tomery::app
