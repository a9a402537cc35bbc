#pragma once
// One person's page in the settings window: their name and what they like (every keystroke is written), their
// devices, how many books they own and share (with links that show those books in the library), and, for anyone
// but the user themself, removal. The page reads through observed queries and writes through the people store.
//
// Writes from typing go through one serial queue per page, so they commit in keystroke order and the last text
// typed is the one stored; a refused name (empty, taken) is dropped and the field keeps what was typed. Removal
// leaves the page at once; when the store refuses it, its reason shows in an alert over the settings window.
// Names, likes and device names are shown as plain text. GUI thread only.
#include "PeopleQueries.hpp"

#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Devices/DeviceRowList.hpp"

#include "Catalog/Stores/PeopleStore.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tomery::app {

class PersonPage : public SettingsForm {
    Q_OBJECT
public:
    // The store call a keystroke makes: the id and exactly one of a name and likes.
    using Update = std::function<catalog::PeopleStore::Result<void>(
        std::int64_t id, const std::optional<std::string>& name, const std::optional<std::string>& likes)>;

    PersonPage(std::int64_t id, SettingsContext context, QWidget* parent = nullptr);
    ~PersonPage() override;

    // "Ann’s books stay in the library. Books only Ann had go to Nobody Yet, and Oasis belongs to nobody until
    // you choose someone."
    static QString removalNote(const QString& name, const std::vector<catalog::DeviceSummary>& devices);

    std::int64_t id() const { return id_; }
    PeopleQueries& queries() { return *queries_; }
    // Replaces the store call of the keystroke writes (tests slow it down).
    void setUpdate(Update update) { update_ = std::move(update); }

    // Leaves the page and removes the person (the alert's "Remove").
    void remove();

    QLabel* title() const { return title_; }
    QLineEdit* nameField() const { return name_; }
    QLabel* likesLabel() const { return likesLabel_; }
    QPlainTextEdit* likesEditor() const { return likes_; }
    SettingsSection* devicesSection() const { return devices_; }
    QLabel* noDevice() const { return deviceList_->noDevice(); }
    std::vector<DeviceRow*> deviceRows() const { return deviceList_->rows(); }
    QLabel* booksLabel() const { return booksLabel_; }
    QLabel* booksCount() const { return booksCount_; }
    QPushButton* showBooks() const { return showBooks_; }
    QLabel* sharedCount() const { return sharedCount_; }
    QPushButton* showShared() const { return showShared_; }
    SettingsSection* removal() const { return removal_; }
    QLabel* removalTitle() const { return removalTitle_; }
    QLabel* removalText() const { return removalNote_; }
    QPushButton* removeButton() const { return removeButton_; }
    // The question "Remove" opens, while it is open.
    QMessageBox* question() const { return question_; }

signals:
    // A keystroke's write or a removal came back from the store.
    void written();

private:
    void refresh();
    void rebuildDevices(const std::vector<catalog::DeviceSummary>& devices, const QString& name, bool isSelf);
    void write(std::optional<std::string> name, std::optional<std::string> likes);
    void ask();

    std::int64_t id_;
    SettingsContext context_;
    PeopleQueries* queries_;
    Update update_;
    std::shared_ptr<catalog::SerialExecutor> writes_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::optional<QString> typedName_;
    std::optional<QString> typedLikes_;
    bool settingLikes_ = false;

    QLabel* title_;
    SettingsSection* details_;
    QLineEdit* name_;
    QLabel* likesLabel_;
    QPlainTextEdit* likes_;
    SettingsSection* devices_;
    DeviceRowList* deviceList_;
    SettingsSection* books_;
    QLabel* booksLabel_;
    QLabel* booksCount_;
    QPushButton* showBooks_;
    QLabel* sharedLabel_;
    QLabel* sharedCount_;
    QPushButton* showShared_;
    SettingsSection* removal_;
    QLabel* removalTitle_;
    QLabel* removalNote_;
    QPushButton* removeButton_;
    QPointer<QMessageBox> question_;
};

}  // namespace tomery::app
