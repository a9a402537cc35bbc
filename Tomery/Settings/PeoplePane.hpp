#pragma once
// The People pane: everyone whose books Tomery keeps, each with their devices, what they like and how many books
// they own (a row opens the person's page), the books of nobody with a way to show them in the library, a sheet to
// add a person, and whose the books added by hand are (the library setting `newBookOwner`). Everything shown comes
// from observed queries, so the pane follows changes made anywhere. Names, likes and device names are shown as plain
// text. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "PeopleQueries.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// A person's round badge: "Y" on the accent colour for the self person, else the name's first character upper-cased
// on grey.
class PersonAvatar : public QWidget {
    Q_OBJECT
public:
    PersonAvatar(const QString& name, bool isSelf, QWidget* parent = nullptr);
    static QString text(const QString& name, bool isSelf);
    const QString& shown() const { return text_; }
    bool isSelf() const { return isSelf_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    bool isSelf_;
};

// The sheet that adds a person. Return or "Add" hands the name as typed to the store; on success the sheet closes
// and the settings window shows the new person's page, else the store's reason shows under the field.
class AddPersonSheet : public QDialog {
    Q_OBJECT
public:
    AddPersonSheet(SettingsContext context, QWidget* parent = nullptr);
    ~AddPersonSheet() override;

    void add();

    QLineEdit* nameField() const { return name_; }
    QLabel* problem() const { return problem_; }
    QPushButton* addButton() const { return add_; }
    QPushButton* cancelButton() const { return cancel_; }

signals:
    // The store answered an add.
    void settled();

private:
    void updateButtons();

    SettingsContext context_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    QLineEdit* name_;
    QLabel* problem_;
    QPushButton* cancel_;
    QPushButton* add_;
};

class PeoplePane : public SettingsForm {
    Q_OBJECT
public:
    explicit PeoplePane(SettingsContext context, QWidget* parent = nullptr);

    // "Paperwhite · Oasis · likes sea stories": the person's devices, then what they like.
    static QString detailLine(const catalog::PersonCount& person, const std::vector<catalog::DeviceSummary>& devices);
    // "1,234 books · 2 shared" in the current locale.
    static QString countLine(const catalog::PersonCount& person);
    // "1 book", "12 books", the number in the current locale.
    static QString booksText(std::int64_t count);

    LibrarySettingsModel& library() { return *library_; }
    PeopleQueries& queries() { return *queries_; }

    // Opens the add-person sheet (a new one every time).
    AddPersonSheet* startAdding();
    AddPersonSheet* sheet() const { return sheet_; }

    // The person rows, in order.
    std::vector<SettingsLinkRow*> personRows() const { return rows_; }
    QLabel* nobodyCount() const { return nobodyCount_; }
    QPushButton* showNobody() const { return showNobody_; }
    QPushButton* addPersonButton() const { return addPerson_; }
    QComboBox* newBookOwner() const { return owner_; }

private:
    void rebuildPeople();
    void refreshOwner();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    PeopleQueries* queries_;
    QWidget* peopleList_;
    QVBoxLayout* peopleLayout_;
    std::vector<SettingsLinkRow*> rows_;
    QLabel* nobodyCount_;
    QPushButton* showNobody_;
    QPushButton* addPerson_;
    QComboBox* owner_;
    QPointer<AddPersonSheet> sheet_;
};

}  // namespace tomery::app
