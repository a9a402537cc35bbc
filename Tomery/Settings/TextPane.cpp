/*
 * Builds the form for the reader's text style with a live preview on top. Each control writes a
 * single field to the pane's ReaderStyleStorage and leaves the rest alone; the storage's changed
 * signal then runs refresh() for the controls and restyle() for the preview, so controls never
 * update each other directly. refresh() sets most controls with their signals blocked, which keeps
 * showing a value from writing it back. The preview's web page belongs to the process and is only
 * borrowed by the view, so it outlives the pane.
 */
#include "TextPane.hpp"

#include "Tomery/ReaderPage/ReaderEnvironment.hpp"
#include "Tomery/ReaderPage/ReaderPreviewPage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Platform/GuiClock.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLocale>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEngineView>

#include <cmath>

namespace tomery::app {

namespace {

// A QPointer turns null by itself when the page is deleted, by dropSharedPage() or at quit, so the
// next preview sees that there is none and makes a new one.
QPointer<ReaderPreviewPage>& shared() {
    static QPointer<ReaderPreviewPage> page;
    return page;
}

// A pointSize of 0 keeps the font the label starts with. Dim text takes the palette's placeholder
// colour instead of a fixed grey, and the plain format keeps words from being read as markup.
QLabel* text(const QString& words, QWidget* parent, qreal pointSize = 0, bool dim = false) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(words);
    if (pointSize > 0) {
        auto font = label->font();
        font.setPointSizeF(pointSize);
        label->setFont(font);
    }
    if (dim) {
        QPalette colours = label->palette();
        colours.setColor(QPalette::WindowText, colours.color(QPalette::PlaceholderText));
        label->setPalette(colours);
    }
    return label;
}

// The fixed width keeps the slider or spin box beside it in place when the number gains a digit,
// as from "95%" to "100%".
QLabel* figure(QWidget* parent, int width) {
    auto* label = text({}, parent);
    label->setFixedWidth(width);
    label->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    return label;
}

// Passing the widget to the constructor installs the layout on it, so a caller only adds to the
// result; a widget can have one layout, so call this once for each.
QHBoxLayout* row(QWidget* widget, int spacing) {
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    return layout;
}

}  // namespace

ReaderPreviewPage* ReaderPreview::sharedPage() { return shared(); }

// Harmless when there is no page, as deleting null does nothing. Views don't have to be told:
// restyle() checks the pointer each time.
void ReaderPreview::dropSharedPage() { delete shared().data(); }

ReaderPreview::ReaderPreview(const SettingsContext& context, ReaderStyleStorage& storage, QWidget* parent)
    : QWidget(parent), storage_(storage) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    // Without an engine or preferences the row shrinks to nothing and connects to nothing; view_
    // stays null, so callers of view() must expect that.
    if (!context.engine || !context.preferences) {
        setFixedHeight(0);
        return;
    }
    // Only a preview that finds no page uses its context to build one; later previews borrow the
    // page that is there.
    if (!shared()) {
        const auto environment = ReaderEnvironment::of(*context.engine, *context.preferences, context.workers,
                                                       std::make_shared<platform::GuiClock>());
        shared() = new ReaderPreviewPage(environment);
        // The page has to go while the application still exists. With the page as receiver, the
        // connection ends by itself if dropSharedPage() deleted it earlier.
        if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, shared(), &QObject::deleteLater);
    }
    view_ = new QWebEngineView(this);
    // setPage() doesn't make the view the owner, so closing the pane destroys the view and leaves
    // the page for the next one.
    view_->setPage(shared());
    view_->setFixedHeight(196);
    view_->setAccessibleName("Preview");
    view_->setContextMenuPolicy(Qt::NoContextMenu);
    column->addWidget(view_);
    connect(&storage_, &ReaderStyleStorage::changed, this, &ReaderPreview::restyle);
    // A flip of the desktop's appearance leaves the stored style as it was, but can change which
    // of its themes applies, so the page is given the style again.
    connect(&SystemAppearance::shared(), &SystemAppearance::isDarkChanged, this, &ReaderPreview::restyle);
    // The signals tell only of later changes, so the first style is handed over here.
    restyle();
}

void ReaderPreview::restyle() {
    if (shared()) shared()->setStyle(storage_.style());
}

// The context is moved into context_ first and storage_ is then built from that member, so
// context_ must stay declared before storage_. The preferences must be set, as they are
// dereferenced here; the engine may be missing.
TextPane::TextPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), storage_(*context_.preferences) {
    auto* top = addSection();
    preview_ = new ReaderPreview(context_, storage_, top);
    top->addRow(preview_);
    top->setFooter("Preview follows your settings and theme")->setAlignment(Qt::AlignTrailing | Qt::AlignTop);

    auto* font = addSection("Font");
    face_ = new FacePicker({[this] { return storage_.style().face; },
                            [this](const std::string& face) { storage_.set(&ReaderStyle::face, face); }},
                           font);
    WalkTargets::label(face_, "Font");
    font->addRow("Font", face_);
    override_ = new QComboBox(font);
    // The enum value travels as item data, so items can be reordered without changing what is
    // stored.
    override_->addItem("Keep, change only what I set here", static_cast<int>(ReaderStyle::Override::keep));
    override_->addItem("Replace fonts only", static_cast<int>(ReaderStyle::Override::fonts));
    override_->addItem("Replace everything", static_cast<int>(ReaderStyle::Override::everything));
    WalkTargets::label(override_, "Book\u2019s own styles");
    // activated comes only from the user's choice, not from setCurrentIndex() in refresh().
    connect(override_, &QComboBox::activated, this, [this](int index) {
        storage_.set(&ReaderStyle::override, static_cast<ReaderStyle::Override>(override_->itemData(index).toInt()));
    });
    font->addRow("Book\u2019s own styles", "How much of the publisher\u2019s design to keep.", override_);

    auto* sizeBox = new QWidget(font);
    auto* sizeRow = row(sizeBox, 8);
    sizeRow->addWidget(text("A", sizeBox, 10));
    size_ = new SettingSlider({[this] { return static_cast<double>(storage_.style().textSize); },
                               [this](const double& value) {
                                   // Stores the nearest multiple of 5: 113 / 5 is 22.6, rounds to
                                   // 23 and is stored as 115. Both ends, 70 and 200, are multiples
                                   // of 5, so rounding can't leave the range.
                                   storage_.set(&ReaderStyle::textSize,
                                                static_cast<std::int64_t>(std::round(value / 5)) * 5);
                               }},
                              70, 200, 0.1, sizeBox);
    WalkTargets::label(size_, "Size");
    sizeRow->addWidget(size_, 1);
    sizeRow->addWidget(text("A", sizeBox, 15));
    sizeText_ = figure(sizeBox, 40);
    sizeRow->addWidget(sizeText_);
    font->addRow("Size", sizeBox);
    bolder_ = new QCheckBox(font);
    WalkTargets::label(bolder_, "Bolder text");
    // clicked, unlike toggled, isn't sent by setChecked(), so only the user's click is stored. The
    // other check boxes here rely on the same.
    connect(bolder_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::bolder, on); });
    font->addRow("Bolder text", "Helps thin fonts on dark themes.", bolder_);

    auto* paragraphs = addSection("Paragraphs");
    auto* spacingBox = new QWidget(paragraphs);
    auto* spacingRow = row(spacingBox, 8);
    spacingRow->addWidget(text("Tight", spacingBox, 0, true));
    lineHeight_ = new SettingSlider(snapped({[this] { return storage_.style().lineHeight; },
                                             [this](const double& value) { storage_.set(&ReaderStyle::lineHeight, value); }},
                                            20),
                                    1.2, 2.0, 0.0001, spacingBox);
    WalkTargets::label(lineHeight_, "Line spacing");
    spacingRow->addWidget(lineHeight_, 1);
    spacingRow->addWidget(text("Airy", spacingBox, 0, true));
    lineHeightText_ = figure(spacingBox, 36);
    spacingRow->addWidget(lineHeightText_);
    paragraphs->addRow("Line spacing", spacingBox);
    paragraphs_ = new SegmentedPicker(paragraphs);
    // The segment tags are the enum's values: the handler casts them back and refresh() selects by
    // them.
    paragraphs_->addSegment("Book\u2019s Own", static_cast<int>(ReaderStyle::Paragraphs::book));
    paragraphs_->addSegment("Indented", static_cast<int>(ReaderStyle::Paragraphs::indented));
    paragraphs_->addSegment("Spaced", static_cast<int>(ReaderStyle::Paragraphs::spaced));
    WalkTargets::label(paragraphs_, "Paragraphs");
    connect(paragraphs_, &SegmentedPicker::chosen, this, [this](int tag) {
        storage_.set(&ReaderStyle::paragraphs, static_cast<ReaderStyle::Paragraphs>(tag));
    });
    paragraphs->addRow("Paragraphs", paragraphs_);
    // Number and spin box share one widget, so refresh() can enable or disable the whole row at
    // once.
    indentRow_ = new QWidget(paragraphs);
    auto* indentLayout = row(indentRow_, 4);
    indentText_ = figure(indentRow_, 56);
    indentLayout->addWidget(indentText_);
    indent_ = new QDoubleSpinBox(indentRow_);
    indent_->setRange(0.5, 3.0);
    indent_->setSingleStep(0.5);
    indent_->setDecimals(1);
    indent_->setAccessibleName("First-line indent");
    // valueChanged also comes from setValue(), so refresh() has to block it.
    connect(indent_, &QDoubleSpinBox::valueChanged, this,
            [this](double value) { storage_.set(&ReaderStyle::indent, value); });
    indentLayout->addWidget(indent_);
    indentLayout->addStretch(1);
    WalkTargets::label(indentRow_, "First-line indent");
    paragraphs->addRow("First-line indent", indentRow_);
    indentFirst_ = new QCheckBox("Indent the first paragraph of a chapter", paragraphs);
    WalkTargets::label(indentFirst_, "Indent the first paragraph");
    connect(indentFirst_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::indentFirst, on); });
    paragraphs->addRow(indentFirst_);

    auto* alignment = addSection("Alignment");
    alignment_ = new SegmentedPicker(alignment);
    alignment_->addSegment("Book\u2019s Own", static_cast<int>(ReaderStyle::Alignment::book));
    alignment_->addSegment("Left", static_cast<int>(ReaderStyle::Alignment::left));
    alignment_->addSegment("Justified", static_cast<int>(ReaderStyle::Alignment::justified));
    WalkTargets::label(alignment_, "Align text");
    connect(alignment_, &SegmentedPicker::chosen, this, [this](int tag) {
        storage_.set(&ReaderStyle::alignment, static_cast<ReaderStyle::Alignment>(tag));
    });
    alignment->addRow("Align text", alignment_);
    hyphens_ = new QCheckBox(alignment);
    WalkTargets::label(hyphens_, "Hyphenate words");
    connect(hyphens_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::hyphens, on); });
    // The longest description wraps rather than widen the pane past the settings window.
    alignment->addRow("Hyphenate words", "Uses the book\u2019s language. Keeps justified lines evenly spaced.", hyphens_)
        ->setWordWrap(true);

    connect(&storage_, &ReaderStyleStorage::changed, this, &TextPane::refresh);
    // Fills the controls for the first time; until here they hold no stored values.
    refresh();
}

// Works from one copy of the style, so that all controls show the same state.
void TextPane::refresh() {
    const ReaderStyle style = storage_.style();
    const QLocale locale;
    // The indent settings count only for indented paragraphs; otherwise they are disabled but keep
    // showing their stored values.
    const bool indented = style.paragraphs == ReaderStyle::Paragraphs::indented;
    face_->refresh();
    {
        const QSignalBlocker quiet(override_);
        // findData() gives -1 for a value no item holds, which leaves the box without a choice.
        override_->setCurrentIndex(override_->findData(static_cast<int>(style.override)));
    }
    // While the user drags, the slider is left alone: at 113 the stored size is 115, and
    // refreshing would pull the handle away from the pointer. The figure beside it still follows.
    if (!size_->isSliderDown()) size_->refresh();
    sizeText_->setText(QString::number(style.textSize) + "%");
    {
        const QSignalBlocker quiet(bolder_);
        bolder_->setChecked(style.bolder);
    }
    if (!lineHeight_->isSliderDown()) lineHeight_->refresh();
    // Two decimals in the user's locale: 1.45 reads "1,45" in German.
    lineHeightText_->setText(locale.toString(style.lineHeight, 'f', 2));
    paragraphs_->setCurrent(static_cast<int>(style.paragraphs));
    indentText_->setText(locale.toString(style.indent, 'f', 1) + " em");
    {
        // Needed because setValue() limits to 0.5 to 3.0: a style.indent of 4.0 would show as 3.0
        // and, with signals on, be written back as 3.0.
        const QSignalBlocker quiet(indent_);
        indent_->setValue(style.indent);
    }
    indentRow_->setEnabled(indented);
    indentRow_->setProperty("walkValue", style.indent);
    {
        const QSignalBlocker quiet(indentFirst_);
        indentFirst_->setChecked(style.indentFirst);
    }
    indentFirst_->setEnabled(indented);
    alignment_->setCurrent(static_cast<int>(style.alignment));
    {
        const QSignalBlocker quiet(hyphens_);
        hyphens_->setChecked(style.hyphens);
    }
}

}  // namespace tomery::app
