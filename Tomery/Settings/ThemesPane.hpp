#pragma once
// The Themes pane: one theme for all times, or one each while the desktop is light and dark; the three colours of
// the custom theme, with a warning when its text is hard to read on its page; and how pictures look on dark themes.
// Every control writes one reader preference at once; the pane follows every change of them. GUI thread only.
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/Reader/ThemeSwatches.hpp"
#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"

#include <QCheckBox>
#include <QToolButton>

#include <optional>
#include <string>

namespace tomery::app {

// A button showing a colour; choosing a colour in its non-modal colour dialog (no opacity) stores it as "#rrggbb".
class ColourWell : public QToolButton {
    Q_OBJECT
public:
    ColourWell(const QString& title, Binding<std::string> colour, QWidget* parent = nullptr);

    // Stores the colour as sRGB text; a colour that can't be converted stores nothing.
    void choose(const QColor& colour);
    void refresh();
    QColor shown() const { return shown_; }

private:
    Binding<std::string> colour_;
    QColor shown_;
};

class ThemesPane : public SettingsForm {
    Q_OBJECT
public:
    explicit ThemesPane(SettingsContext context, QWidget* parent = nullptr);

    // The warning under the custom colours for this ink on this page, in the current locale; none when the text
    // is readable (a contrast of 4.5:1 or more).
    static std::optional<QString> contrastWarning(const std::string& ink, const std::string& page);

    QCheckBox* matchesSystem() const { return matchesSystem_; }
    ThemeSwatches* lightRow() const { return lightRow_; }
    ThemeSwatches* darkRow() const { return darkRow_; }
    QLabel* lightCaption() const { return lightCaption_; }
    QWidget* darkGroup() const { return darkGroup_; }
    ColourWell* well(const QString& title) const;
    // The warning shown under the custom colours; empty when there is none.
    QString warning() const;
    QCheckBox* dimsImages() const { return dimsImages_; }
    QCheckBox* invertsDrawings() const { return invertsDrawings_; }
    ReaderStyleStorage& storage() { return storage_; }

private:
    void refresh();

    SettingsContext context_;
    ReaderStyleStorage storage_;
    QCheckBox* matchesSystem_;
    QLabel* lightCaption_;
    ThemeSwatches* lightRow_;
    QWidget* darkGroup_;
    ThemeSwatches* darkRow_;
    std::vector<ColourWell*> wells_;
    QWidget* warning_;
    QLabel* warningText_;
    QCheckBox* dimsImages_;
    QCheckBox* invertsDrawings_;
};

}  // namespace tomery::app
