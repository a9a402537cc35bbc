#pragma once
// The Reader pane: which application Quick Open and Open use (a ".desktop" id, or the built-in reader), where the
// built-in reader shows books, and what its progress line shows. The applications are library settings written
// through the settings model; the rest are UI preferences. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/Common/DesktopApps.hpp"

#include <QComboBox>
#include <QDialog>
#include <QPointer>
#include <QToolButton>

#include <functional>
#include <string>
#include <vector>

class QListWidget;
class QPushButton;

namespace tomery::app {

// A chooser of every installed application; "Choose" hands the selected one's id on, Cancel hands on nothing.
class AppChooser : public QDialog {
    Q_OBJECT
public:
    AppChooser(std::function<void(const std::string&)> chosen, QWidget* parent = nullptr);

    QListWidget* apps() const { return list_; }
    QPushButton* chooseButton() const { return choose_; }

private:
    std::vector<DesktopApp> apps_;
    QListWidget* list_;
    QPushButton* choose_;
};

// "Tomery" (the built-in reader), the installed applications that open EPUB books, the stored application when it
// isn't one of them, a divider and "Other App…", which opens the chooser instead of being stored.
class AppPicker : public QComboBox {
    Q_OBJECT
public:
    static constexpr const char* choose = "choose";

    AppPicker(const QString& title, Binding<std::string> app, QWidget* parent = nullptr);

    // Lists the items again for the stored value and selects it.
    void refresh();
    // The values of the items in order; a divider is the empty text, as is "Tomery".
    std::vector<std::string> itemValues() const;
    AppChooser* chooser() const { return chooser_; }
    // The name the picker shows for a stored id: the entry's Name, else the id without ".desktop".
    static QString nameOf(const std::string& id);

private:
    void pick(int index);

    Binding<std::string> app_;
    QPointer<AppChooser> chooser_;
};

class ReaderPane : public SettingsForm {
    Q_OBJECT
public:
    explicit ReaderPane(SettingsContext context, QWidget* parent = nullptr);

    AppPicker* quickOpen() const { return quickOpen_; }
    AppPicker* open() const { return open_; }
    QComboBox* placement() const { return placement_; }
    QToolButton* progress() const { return progress_; }
    LibrarySettingsModel& library() { return *library_; }

private:
    void refresh();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    AppPicker* quickOpen_;
    AppPicker* open_;
    QComboBox* placement_;
    QToolButton* progress_;
};

}  // namespace tomery::app
