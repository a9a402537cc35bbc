#pragma once
// The Import pane: how adding books treats books the library has (duplicate policy, matching by title), the watched
// folder (on or off, and which folder, shown with the home folder as "~" and dimmed while the watch is off), and
// what happens after a book is added (main format, originals to the Trash, AI fixes). Every control shows one
// library setting from the observed rows and writes it through the model. "Choose…" asks for a folder through the
// file panel and stores it through the folder watcher off the GUI thread; "Import History…" opens that window.
// GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/Common/MiddleElidedLabel.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>

namespace tomery::app {

class ImportPane : public SettingsForm {
    Q_OBJECT
public:
    explicit ImportPane(SettingsContext context, QWidget* parent = nullptr);

    // The path with the home folder written as "~".
    static QString abbreviatedPath(const QString& path, const QString& home);

    // "Choose…": a folder panel at the stored folder; a chosen folder is stored through the folder watcher.
    void chooseWatchedFolder();

    QComboBox* duplicatePolicy() const { return duplicates_; }
    QCheckBox* matchByTitle() const { return matchByTitle_; }
    QPushButton* importHistoryButton() const { return history_; }
    QCheckBox* watchFolderEnabled() const { return watch_; }
    QWidget* folderRow() const { return folderRow_; }
    MiddleElidedLabel* folderPath() const { return folderPath_; }
    QPushButton* chooseButton() const { return choose_; }
    QComboBox* mainFormatOrder() const { return mainFormat_; }
    QCheckBox* trashOriginals() const { return trash_; }
    QCheckBox* fixOnImport() const { return fix_; }
    LibrarySettingsModel& library() const { return *library_; }

private:
    void refresh();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    QComboBox* duplicates_;
    QCheckBox* matchByTitle_;
    QPushButton* history_;
    QCheckBox* watch_;
    QWidget* folderRow_;
    MiddleElidedLabel* folderPath_;
    QPushButton* choose_;
    QComboBox* mainFormat_;
    QCheckBox* trash_;
    QCheckBox* fix_;
};

}  // namespace tomery::app
