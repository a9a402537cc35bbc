/*
 * Puts a tool button in front of a popup whose controls edit one stored reader style. The controls
 * write to storage_, whose changed signal is connected to refresh, and refresh sets them again
 * from the stored style, so they don't update each other directly. The button keeps the storage
 * and lends it by reference to each popup it makes; a click while a popup is open closes it
 * instead.
 */
#include "ReaderAppearanceButton.hpp"

#include "Tomery/ReaderPage/SystemAppearance.hpp"
#include "Tomery/Common/PaletteSymbol.hpp"
#include "Tomery/Common/ScreenPlacement.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPushButton>

namespace tomery::app {

namespace {

QLabel* figure(QWidget* parent, int width) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    // The fixed width keeps the row from shifting when the figure grows, say from 95% to 100%.
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    return label;
}

}  // namespace

ReaderAppearancePopup::ReaderAppearancePopup(ReaderStyleStorage& storage, std::function<void()> openSettings,
                                             QWidget* parent)
    : QFrame(parent, Qt::Popup), storage_(storage) {
    setAttribute(Qt::WA_DeleteOnClose);
    setFrameShape(QFrame::StyledPanel);
    setFixedWidth(360);
    setAccessibleName("Appearance");
    auto* form = new QFormLayout(this);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);

    auto* size = new QWidget(this);
    auto* sizeRow = new QHBoxLayout(size);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    smaller_ = new QToolButton(size);
    smaller_->setIcon(symbolIcon("textformat.size.smaller"));
    smaller_->setText("Smaller");
    smaller_->setAccessibleName("Smaller");
    smaller_->setToolTip("Smaller");
    connect(smaller_, &QToolButton::clicked, this, [this] { storage_.setStyle(storage_.style().smaller()); });
    larger_ = new QToolButton(size);
    larger_->setIcon(symbolIcon("textformat.size.larger"));
    larger_->setText("Larger");
    larger_->setAccessibleName("Larger");
    larger_->setToolTip("Larger");
    connect(larger_, &QToolButton::clicked, this, [this] { storage_.setStyle(storage_.style().larger()); });
    sizeRow->addWidget(smaller_);
    sizeRow->addWidget(larger_);
    sizeRow->addStretch(1);
    sizeText_ = figure(size, 44);
    sizeRow->addWidget(sizeText_);
    form->addRow("Text Size", size);

    // Both functions ask themeField when they are called, so the swatches edit the theme in use at
    // that moment, even if the system turns dark while the popup is open.
    swatches_ = new ThemeSwatches({[this] { return storage_.style().*themeField(); },
                                   [this](const catalog::ReaderTheme::ID& id) { storage_.set(themeField(), id); }},
                                  ThemeSwatches::Size::small, "Page", this);
    form->addRow("Page", swatches_);

    face_ = new FacePicker({[this] { return storage_.style().face; },
                            [this](const std::string& face) { storage_.set(&ReaderStyle::face, face); }},
                           this);
    face_->setAccessibleName("Font");
    form->addRow("Font", face_);

    auto* spacing = new QWidget(this);
    auto* spacingRow = new QHBoxLayout(spacing);
    spacingRow->setContentsMargins(0, 0, 0, 0);
    // Factor 20 stores multiples of 0.05: a slider value of 1.437 gives 28.74, rounds to 29 and is
    // stored as 1.45.
    lineHeight_ = new SettingSlider(snapped({[this] { return storage_.style().lineHeight; },
                                             [this](const double& value) { storage_.set(&ReaderStyle::lineHeight, value); }},
                                            20),
                                    1.2, 2.0, 0.0001, spacing);
    lineHeight_->setAccessibleName("Line Spacing");
    spacingRow->addWidget(lineHeight_, 1);
    lineHeightText_ = figure(spacing, 36);
    spacingRow->addWidget(lineHeightText_);
    form->addRow("Line Spacing", spacing);

    auto* bottom = new QWidget(this);
    auto* bottomRow = new QHBoxLayout(bottom);
    bottomRow->setContentsMargins(0, 0, 0, 0);
    bottomRow->addStretch(1);
    moreOptions_ = new QPushButton("More Options\u2026", bottom);
    bottomRow->addWidget(moreOptions_);
    form->addRow(bottom);
    connect(moreOptions_, &QPushButton::clicked, this, [this, openSettings = std::move(openSettings)] {
        // With WA_DeleteOnClose the popup is deleted later, from the event loop, so storage_ can
        // still be used on the next line.
        close();
        storage_.store().set("settingsPane", std::string("text"));
        if (openSettings) openSettings();
    });

    connect(&storage_, &ReaderStyleStorage::changed, this, &ReaderAppearancePopup::refresh);
    // The system's appearance can switch the theme in use without any change to the storage, so it
    // needs a connection of its own.
    connect(&SystemAppearance::shared(), &SystemAppearance::isDarkChanged, this, &ReaderAppearancePopup::refresh);
    refresh();
}

// The result names the field and not its value, so it serves both reading and writing. The dark
// theme is chosen only when matchesSystem is set and the system is dark; without matchesSystem it
// is lightTheme even on a dark system.
catalog::ReaderTheme::ID ReaderStyle::*ReaderAppearancePopup::themeField() const {
    const ReaderStyle style = storage_.style();
    return style.matchesSystem && SystemAppearance::shared().isDark() ? &ReaderStyle::darkTheme : &ReaderStyle::lightTheme;
}

void ReaderAppearancePopup::refresh() {
    const ReaderStyle style = storage_.style();
    sizeText_->setText(QString::number(style.textSize) + "%");
    swatches_->refresh(style);
    face_->refresh();
    // While the handle is dragged, the rounded value just stored comes back here, and refreshing
    // the slider would pull the handle away from the pointer. The text beside it still follows.
    if (!lineHeight_->isSliderDown()) lineHeight_->refresh();
    lineHeightText_->setText(QLocale().toString(style.lineHeight, 'f', 2));
}

ReaderAppearanceButton::ReaderAppearanceButton(platform::PreferenceStore& preferences,
                                               std::function<void()> openSettings, QWidget* parent)
    : QToolButton(parent), storage_(preferences), openSettings_(std::move(openSettings)) {
    setIcon(paletteSymbol("textformat.size", this));
    setText("Appearance");
    setAccessibleName("Appearance");
    setToolTip("Text size, page and font");
    setAutoRaise(true);
    connect(this, &QToolButton::clicked, this, &ReaderAppearanceButton::togglePopup);
}

void ReaderAppearanceButton::togglePopup() {
    if (popup_) {
        popup_->close();
        return;
    }
    // The popup gets a copy of openSettings_, which stays usable for the next one.
    popup_ = new ReaderAppearancePopup(storage_, openSettings_, this);
    // Gives the popup its size before placePopup has to find room for it.
    popup_->adjustSize();
    placePopup(popup_, this);
    popup_->show();
}

}  // namespace tomery::app
