#pragma once
// The sheet that starts the AI fixer on chosen books: what the fixer does, the mode (review each change or apply
// automatically above a certainty) and the certainty itself, both the library settings "fixChoice" and
// "fixThreshold", written as they change (they stay when the sheet is cancelled). Fix starts the fixer off the GUI
// thread, opens the AI Fixes window in review mode, and closes the sheet at once. Escape cancels, Return fixes.
// GUI thread only.
#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <cstdint>
#include <functional>
#include <vector>

namespace tomery::app {

class FixMetadataSheet : public QDialog {
    Q_OBJECT
public:
    struct Setup {
        FixSelection selection;
        SettingsContext settings;               // the engine, its observed settings and the settings queue
        std::function<void()> openFixes = [] {};  // opens the AI Fixes window
    };

    FixMetadataSheet(Setup setup, QWidget* parent = nullptr);

    // "1 Book", else the count in the locale's digits and " Books" ("1,204 Books", "0 Books").
    static QString bookCount(std::size_t count);

    // Reads the mode and certainty as stored now, starts the fixer and closes; without an engine nothing happens.
    void fix();

    QLabel* title() const { return title_; }
    SegmentedPicker* mode() const { return mode_; }
    QLabel* certainty() const { return certainty_; }
    SettingSlider* slider() const { return slider_; }
    QLabel* reviewText() const { return reviewText_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* fixButton() const { return fix_; }
    LibrarySettingsModel& library() const { return *library_; }

private:
    void refresh();

    Setup setup_;
    LibrarySettingsModel* library_;
    QLabel* title_;
    SegmentedPicker* mode_;
    QWidget* automatic_;
    QLabel* certainty_;
    SettingSlider* slider_;
    QLabel* reviewText_;
    QPushButton* cancel_;
    QPushButton* fix_;
};

}  // namespace tomery::app
