#pragma once
// One row of the five theme buttons, each a painted swatch of the theme's ink on its page colour ("Aa"), ringed when
// it is the selection. Pressing a button writes its theme id through the binding and nothing else; the row shows
// what the binding and the style give each time it is refreshed. Buttons carry the theme's name as tooltip and
// accessible name and are checked while selected; in walk runs they are marked "<walk label>=<name>". The custom
// theme is built from the style's custom colours. GUI thread only.
#include "Tomery/ReaderPage/ReaderStyle.hpp"
#include "Tomery/Common/LibrarySettingsModel.hpp"

#include "Catalog/Records/ReaderTheme.hpp"

#include <QAbstractButton>
#include <QColor>
#include <QWidget>

#include <array>

namespace tomery::app {

class ThemeSwatch : public QAbstractButton {
    Q_OBJECT
public:
    enum class Size { regular, small };
    ThemeSwatch(Size size, QWidget* parent = nullptr);

    void setTheme(const catalog::ReaderTheme& theme);
    const catalog::ReaderTheme& theme() const { return theme_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Size size_;
    catalog::ReaderTheme theme_;
};

class ThemeSwatches : public QWidget {
    Q_OBJECT
public:
    using Size = ThemeSwatch::Size;
    using ID = catalog::ReaderTheme::ID;

    ThemeSwatches(Binding<ID> selection, Size size, const QString& walkLabel, QWidget* parent = nullptr);

    // The theme of the id; the custom one from the style's colours.
    static catalog::ReaderTheme themeOf(ID id, const ReaderStyle& style);
    // The colour of a colour text; black when it is none.
    static QColor colourOf(const std::string& text);

    // Shows the style's custom colours and the binding's selection.
    void refresh(const ReaderStyle& style);
    void setWalkLabel(const QString& walkLabel);
    ThemeSwatch* button(ID id) const { return buttons_[static_cast<std::size_t>(id)]; }

private:
    Binding<ID> selection_;
    std::array<ThemeSwatch*, 5> buttons_{};
};

}  // namespace tomery::app
