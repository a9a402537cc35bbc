/*
 * Builds the form for the reader's themes, custom colours and picture handling. Controls write
 * single fields to the pane's ReaderStyleStorage, and its changed signal brings everything up to
 * date through refresh(), including the colour wells, the caption of the light row and the
 * contrast warning. A colour well follows the same path: a chosen colour is only stored, and the
 * button shows it once refresh() has read it back.
 */
#include "ThemesPane.hpp"

#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QColorDialog>
#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::ReaderTheme;

namespace {

// Each text is both the visible caption and the label given to its row of swatches, so the two
// agree.
constexpr const char* lightCaptionText = "When the desktop is light";
constexpr const char* darkCaptionText = "When the desktop is dark";

// Nine tenths of the usual size, so 10 points become 9, in the palette's placeholder colour.
QLabel* caption(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    auto small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colours.color(QPalette::PlaceholderText));
    label->setPalette(colours);
    return label;
}

// The size matches the well's icon size. A new pixmap has undefined content, so it is cleared
// first, which also leaves the corners outside the rounding transparent. The half-pixel inset puts
// the one-pixel border on whole pixels: the right edge is at 0.5 + 27 = 27.5, and the stroke ends
// at 28.
QPixmap swatch(const QColor& colour) {
    QPixmap pixmap(28, 16);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(colour);
    painter.setPen(QColor::fromRgbF(0, 0, 0, 0.25f));
    painter.drawRoundedRect(QRectF(0.5, 0.5, 27, 15), 3, 3);
    return pixmap;
}

}  // namespace

// The title is also the button's text, by which ThemesPane::well() finds it.
ColourWell::ColourWell(const QString& title, Binding<std::string> colour, QWidget* parent)
    : QToolButton(parent), colour_(std::move(colour)) {
    setText(title);
    setIconSize(QSize(28, 16));
    WalkTargets::label(this, title);
    connect(this, &QToolButton::clicked, this, [this] {
        // open() returns at once, so the dialog lives on the heap and deletes itself on closing.
        // It starts from the colour now shown, and colorSelected comes only when the user accepts,
        // so cancelling stores nothing.
        auto* dialog = new QColorDialog(shown_, this);
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setOption(QColorDialog::ShowAlphaChannel, false);
        dialog->setWindowTitle(text());
        connect(dialog, &QColorDialog::colorSelected, this, &ColourWell::choose);
        dialog->open();
    });
    refresh();
}

// Converts first because the colour may be given in another form, such as hue and saturation;
// hex() gets red, green and blue as fractions, so pure red is 1, 0, 0. The icon isn't touched
// here: it changes when the owner calls refresh().
void ColourWell::choose(const QColor& colour) {
    if (!colour.isValid()) return;
    const QColor rgb = colour.convertTo(QColor::ExtendedRgb);
    if (!rgb.isValid()) return;
    colour_.set(ReaderTheme::hex(rgb.redF(), rgb.greenF(), rgb.blueF()));
}

void ColourWell::refresh() {
    // Kept as well as drawn, because the next dialog opens with it.
    shown_ = ThemeSwatches::colourOf(colour_.get());
    setIcon(swatch(shown_));
}

// The ratio gets one decimal in the user's locale: with a minimum of 4.5, a ratio of 3.24 gives
// "(3.2:1)" and "at least 4.5:1". A ratio equal to the minimum already passes.
std::optional<QString> ThemesPane::contrastWarning(const std::string& ink, const std::string& page) {
    const double ratio = ReaderTheme::custom(ink, page, {}).inkContrast();
    if (ratio >= ReaderTheme::minimumContrast) return std::nullopt;
    const QLocale locale;
    return QString("Text on this page is hard to read (%1:1). Aim for at least %2:1.")
        .arg(locale.toString(ratio, 'f', 1), locale.toString(ReaderTheme::minimumContrast));
}

// storage_ is built from the context_ member, so context_ must stay declared first, and its
// preferences must be set.
ThemesPane::ThemesPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), storage_(*context_.preferences) {
    using ID = ReaderTheme::ID;
    auto* theme = addSection("Theme");
    matchesSystem_ = new QCheckBox("Match the system\u2019s light and dark appearance", theme);
    WalkTargets::label(matchesSystem_, matchesSystem_->text());
    connect(matchesSystem_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::matchesSystem, on); });
    theme->addRow(matchesSystem_);

    auto* lightGroup = new QWidget(theme);
    auto* lightColumn = new QVBoxLayout(lightGroup);
    lightColumn->setContentsMargins(0, 0, 0, 0);
    lightColumn->setSpacing(8);
    lightCaption_ = caption(lightCaptionText, lightGroup);
    lightColumn->addWidget(lightCaption_);
    // Also the only row while the theme doesn't follow the system: lightTheme is then the theme
    // for all times.
    lightRow_ = new ThemeSwatches({[this] { return storage_.style().lightTheme; },
                                   [this](const ID& id) { storage_.set(&ReaderStyle::lightTheme, id); }},
                                  ThemeSwatches::Size::regular, lightCaptionText, lightGroup);
    lightColumn->addWidget(lightRow_);
    theme->addRow(lightGroup);

    // Holds the caption together with the swatches, so that hiding this one widget hides both.
    darkGroup_ = new QWidget(theme);
    auto* darkColumn = new QVBoxLayout(darkGroup_);
    darkColumn->setContentsMargins(0, 0, 0, 0);
    darkColumn->setSpacing(8);
    darkColumn->addWidget(caption(darkCaptionText, darkGroup_));
    darkRow_ = new ThemeSwatches({[this] { return storage_.style().darkTheme; },
                                  [this](const ID& id) { storage_.set(&ReaderStyle::darkTheme, id); }},
                                 ThemeSwatches::Size::regular, darkCaptionText, darkGroup_);
    darkColumn->addWidget(darkRow_);
    theme->addRow(darkGroup_);

    auto* custom = addSection("Custom Theme");
    // Pairs each title with the style field it edits, so one loop builds all three wells. The
    // lambdas copy the member pointer, as the loop's variables are gone by the time they run.
    const std::array<std::pair<const char*, std::string ReaderStyle::*>, 3> colours{
        {{"Text", &ReaderStyle::customInk}, {"Page", &ReaderStyle::customPage}, {"Links", &ReaderStyle::customLink}}};
    for (const auto& [title, field] : colours) {
        auto* well = new ColourWell(title, {[this, field] { return storage_.style().*field; },
                                            [this, field](const std::string& text) { storage_.set(field, text); }},
                                    custom);
        wells_.push_back(well);
        custom->addRow(title, well);
    }
    // Added straight to the section's own layout below, which reparents it to the section. The
    // cast there holds only while a section is laid out by a QVBoxLayout.
    warning_ = new QWidget(this);
    auto* warningRow = new QHBoxLayout(warning_);
    warningRow->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(warning_);
    icon->setPixmap(symbolIcon("exclamationmark.triangle.fill").pixmap(14, 14));
    warningRow->addWidget(icon, 0, Qt::AlignTop);
    warningText_ = new QLabel(warning_);
    warningText_->setTextFormat(Qt::PlainText);
    warningText_->setWordWrap(true);
    QPalette orange = warningText_->palette();
    orange.setColor(QPalette::WindowText, QColor(255, 149, 0));
    warningText_->setPalette(orange);
    warningRow->addWidget(warningText_, 1);
    // The section's footer: under its rows.
    static_cast<QVBoxLayout*>(custom->layout())->addWidget(warning_);

    auto* pictures = addSection("Pictures");
    dimsImages_ = new QCheckBox("Dim pictures on dark themes", pictures);
    WalkTargets::label(dimsImages_, dimsImages_->text());
    connect(dimsImages_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::dimsImages, on); });
    pictures->addRow(dimsImages_);
    invertsDrawings_ = new QCheckBox(pictures);
    WalkTargets::label(invertsDrawings_, "Invert black-and-white drawings on dark themes");
    connect(invertsDrawings_, &QCheckBox::clicked, this,
            [this](bool on) { storage_.set(&ReaderStyle::invertsDrawings, on); });
    pictures->addRow("Invert black-and-white drawings on dark themes",
                     "Maps, diagrams and line art turn light on dark. Photos stay as they are.", invertsDrawings_);

    connect(&storage_, &ReaderStyleStorage::changed, this, &ThemesPane::refresh);
    refresh();
}

// Titles must match exactly: "Text", "Page" or "Links"; others give null.
ColourWell* ThemesPane::well(const QString& title) const {
    for (auto* well : wells_)
        if (well->text() == title) return well;
    return nullptr;
}

// isHidden() asks whether refresh() hid the warning itself; isVisible() would also be false while
// the pane isn't on screen, and the text would be lost.
QString ThemesPane::warning() const { return warning_->isHidden() ? QString() : warningText_->text(); }

// Runs once at the end of the constructor and then after each change of the storage, so it must
// not write to the storage itself.
void ThemesPane::refresh() {
    const ReaderStyle style = storage_.style();
    {
        const QSignalBlocker quiet(matchesSystem_);
        matchesSystem_->setChecked(style.matchesSystem);
    }
    const QString lightLabel = style.matchesSystem ? lightCaptionText : "Theme";
    // Caption and label change together, and only when the system switch has changed the wording;
    // other style changes leave them alone.
    if (lightCaption_->text() != lightLabel) {
        lightCaption_->setText(lightLabel);
        lightRow_->setWalkLabel(lightLabel);
    }
    lightRow_->refresh(style);
    darkRow_->refresh(style);
    darkGroup_->setVisible(style.matchesSystem);
    for (auto* well : wells_) well->refresh();
    // Judges the custom colours even when another theme is selected, since they can be edited at
    // any time.
    const auto text = contrastWarning(style.customInk, style.customPage);
    warningText_->setText(text.value_or(QString()));
    warning_->setVisible(text.has_value());
    {
        const QSignalBlocker quiet(dimsImages_);
        dimsImages_->setChecked(style.dimsImages);
    }
    {
        const QSignalBlocker quiet(invertsDrawings_);
        invertsDrawings_->setChecked(style.invertsDrawings);
    }
}

}  // namespace tomery::app
