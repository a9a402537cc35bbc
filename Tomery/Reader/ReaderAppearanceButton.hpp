#pragma once
// The toolbar button "Appearance" and its popup: text size steps, the theme swatches of the theme in use (the dark
// one while the desktop is dark and the style matches it), the font, the line spacing in steps of 0.05, and "More
// Options…", which closes the popup and opens the settings window on the Text pane. Every change goes through the
// reader's style preferences. GUI thread only.
#include "FacePicker.hpp"
#include "ThemeSwatches.hpp"

#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"
#include "Tomery/Common/SettingControls.hpp"

#include <QFrame>
#include <QPointer>
#include <QToolButton>

#include <functional>

class QLabel;
class QPushButton;

namespace tomery::app {

class ReaderAppearancePopup : public QFrame {
    Q_OBJECT
public:
    // `openSettings` opens the settings window (or brings it forward).
    ReaderAppearancePopup(ReaderStyleStorage& storage, std::function<void()> openSettings, QWidget* parent = nullptr);

    QToolButton* smaller() const { return smaller_; }
    QToolButton* larger() const { return larger_; }
    QLabel* sizeText() const { return sizeText_; }
    ThemeSwatches* swatches() const { return swatches_; }
    FacePicker* face() const { return face_; }
    SettingSlider* lineHeight() const { return lineHeight_; }
    QLabel* lineHeightText() const { return lineHeightText_; }
    QPushButton* moreOptions() const { return moreOptions_; }
    // The theme field the swatches edit now.
    catalog::ReaderTheme::ID ReaderStyle::*themeField() const;

private:
    void refresh();

    ReaderStyleStorage& storage_;
    QToolButton* smaller_;
    QToolButton* larger_;
    QLabel* sizeText_;
    ThemeSwatches* swatches_;
    FacePicker* face_;
    SettingSlider* lineHeight_;
    QLabel* lineHeightText_;
    QPushButton* moreOptions_;
};

class ReaderAppearanceButton : public QToolButton {
    Q_OBJECT
public:
    // `openSettings` opens the settings window; the popup writes the Text pane into "settingsPane" first.
    ReaderAppearanceButton(platform::PreferenceStore& preferences, std::function<void()> openSettings,
                           QWidget* parent = nullptr);

    ReaderStyleStorage& storage() { return storage_; }
    // The open popup; none while closed.
    ReaderAppearancePopup* popup() const { return popup_; }
    void togglePopup();

private:
    ReaderStyleStorage storage_;
    std::function<void()> openSettings_;
    QPointer<ReaderAppearancePopup> popup_;
};

}  // namespace tomery::app
