/*
 * Shows the reader's page preferences as controls above a painted miniature page. A control writes
 * a single field of the reader style to the storage, whose changed signal runs a refresh that
 * reads the whole style back into the preview and the controls. The controls therefore never
 * update each other directly, and a change from elsewhere takes the same route. The preview keeps
 * its own copy of the style and derives its column count, gap and spoken description from it.
 */
#include "PagePane.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

#include <cmath>

namespace tomery::app {

namespace {

// Sliders and labels are told whole numbers only; a stored value far outside their range must not overflow.
QString wholeNumber(std::int64_t value) { return QLocale().toString(static_cast<qlonglong>(value)); }

}  // namespace

// Going through setStyle() gives the widget an accessible name before the pane supplies the stored
// style. The minimum height of 124 fits the 116 high page with 4 above and below.
PageLayoutPreview::PageLayoutPreview(QWidget* parent) : QWidget(parent) {
    setMinimumHeight(124);
    setFocusPolicy(Qt::NoFocus);
    setStyle(ReaderStyle{});
}

// Scrolled flow gives one column even if automatic is stored. The real window width plays no part
// here, so automatic is drawn as two.
int PageLayoutPreview::columns(const ReaderStyle& style) {
    return style.flow == ReaderStyle::Flow::paginated && style.columns == ReaderStyle::Columns::automatic ? 2 : 1;
}

// Gives 14.4, 26.4 or 43.2 for narrow, normal and wide. The same width serves as the outer margin
// and as the space between columns.
double PageLayoutPreview::gap(const ReaderStyle& style) {
    switch (style.margins) {
        case ReaderStyle::Margins::narrow: return 24 * 0.6;
        case ReaderStyle::Margins::normal: return 44 * 0.6;
        case ReaderStyle::Margins::wide: return 72 * 0.6;
    }
    // Reached only if the field holds a value outside the enumerators, which is then drawn as
    // normal.
    return 44 * 0.6;
}

// The raw value is passed with its length, so it need not end in a null character.
QString PageLayoutPreview::description(const ReaderStyle& style) {
    return QString("Layout preview: %1 with %2 margins")
        .arg(columns(style) == 2 ? "two columns" : "one column",
             QString::fromUtf8(rawValue(style.margins).data(), static_cast<int>(rawValue(style.margins).size())));
}

// The accessible name has to change together with the style, or a screen reader would describe the
// previous layout. update() only schedules the painting.
void PageLayoutPreview::setStyle(const ReaderStyle& style) {
    style_ = style;
    setAccessibleName(description(style));
    update();
}

void PageLayoutPreview::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The page keeps its width of 360 and is centred, so a wider pane adds empty space on both
    // sides.
    const QRectF page((width() - 360) / 2.0, 4, 360, 116);
    QPainterPath shape;
    shape.addRoundedRect(page, 6, 6);
    // The same shape one pixel lower in faint black, painted first so that only its lower edge
    // shows as a shadow.
    painter.fillPath(shape.translated(0, 1), QColor::fromRgbF(0, 0, 0, 0.12f));
    painter.fillPath(shape, Qt::white);

    const int count = columns(style_);
    const double gap = PageLayoutPreview::gap(style_);
    // Takes off both outer margins and the gaps between columns, then shares the rest. Normal
    // margins give 360 - 52.8 = 307.2 for one column and (360 - 52.8 - 26.4) / 2 = 140.4 for each
    // of two.
    const double columnWidth = (page.width() - 2 * gap - (count - 1) * gap) / count;
    const QColor line = QColor::fromRgbF(0.79f, 0.78f, 0.75f);
    for (int column = 0; column < count; ++column) {
        // With two columns and normal margins they start 26.4 and 193.2 from the page's left edge.
        // The second ends at 333.6, which leaves 26.4 on the right.
        const double left = page.left() + gap + column * (columnWidth + gap);
        for (int n = 0; n < 8; ++n) {
            // A shortened bar followed by an indented one suggests the end of a paragraph and the
            // start of the next. The two columns break at different bars so they don't look alike.
            double factor = 1, indent = 0;
            if (column == 0 && n == 4) factor = 0.6;
            if (column == 1 && n == 2) factor = 0.4;
            if (column == 1 && n == 7) factor = 0.7;
            if ((column == 0 && n == 5) || (column == 1 && n == 3)) indent = 12;
            // The bars start 10 apart, the first 16 below the page's top and the last 86, so the
            // text ends at 90 of 116.
            const QRectF bar(left + indent, page.top() + 16 + n * 10, columnWidth * factor, 4);
            QPainterPath capsule;
            capsule.addRoundedRect(bar, 2, 2);
            painter.fillPath(capsule, line);
        }
    }
}

// The storage is built from the preferences by reference, so unlike the Notifications pane this
// one requires them. context_ must stay declared before storage_, because members are initialised
// in that order.
PagePane::PagePane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), storage_(*context_.preferences) {
    auto* top = addSection();
    preview_ = new PageLayoutPreview(top);
    top->addRow(preview_);

    auto* layout = addSection("Layout");
    flow_ = new SegmentedPicker(layout);
    flow_->addSegment("Pages", static_cast<int>(ReaderStyle::Flow::paginated));
    flow_->addSegment("Scroll", static_cast<int>(ReaderStyle::Flow::scrolled));
    WalkTargets::label(flow_, "Read in");
    // The tag is the enumerator given to addSegment, so casting it back is exact.
    connect(flow_, &SegmentedPicker::chosen, this,
            [this](int tag) { storage_.set(&ReaderStyle::flow, static_cast<ReaderStyle::Flow>(tag)); });
    layout->addRow("Read in", flow_);
    columns_ = new SegmentedPicker(layout);
    columns_->addSegment("One", static_cast<int>(ReaderStyle::Columns::one));
    columns_->addSegment("Automatic", static_cast<int>(ReaderStyle::Columns::automatic));
    WalkTargets::label(columns_, "Columns");
    connect(columns_, &SegmentedPicker::chosen, this,
            [this](int tag) { storage_.set(&ReaderStyle::columns, static_cast<ReaderStyle::Columns>(tag)); });
    layout->addRow("Columns", columns_);
    margins_ = new SegmentedPicker(layout);
    margins_->addSegment("Narrow", static_cast<int>(ReaderStyle::Margins::narrow));
    margins_->addSegment("Normal", static_cast<int>(ReaderStyle::Margins::normal));
    margins_->addSegment("Wide", static_cast<int>(ReaderStyle::Margins::wide));
    WalkTargets::label(margins_, "Margins");
    connect(margins_, &SegmentedPicker::chosen, this,
            [this](int tag) { storage_.set(&ReaderStyle::margins, static_cast<ReaderStyle::Margins>(tag)); });
    layout->addRow("Margins", margins_);

    auto* longest = new QWidget(layout);
    auto* longestRow = new QHBoxLayout(longest);
    longestRow->setContentsMargins(0, 0, 0, 0);
    longestRow->setSpacing(8);
    measure_ = new SettingSlider({[this] { return static_cast<double>(storage_.style().measure); },
                                  [this](const double& value) {
                                      // The style holds whole characters while the slider works in
                                      // doubles, so 72.6 is stored as 73.
                                      storage_.set(&ReaderStyle::measure, static_cast<std::int64_t>(std::lround(value)));
                                  }},
                                 45, 100, 0.1, longest);
    WalkTargets::label(measure_, "Longest line");
    longestRow->addWidget(measure_, 1);
    measureText_ = new QLabel(longest);
    measureText_->setTextFormat(Qt::PlainText);
    // A fixed width keeps the slider from changing length as the number gains or loses a digit.
    measureText_->setFixedWidth(64);
    measureText_->setAlignment(Qt::AlignTrailing | Qt::AlignVCenter);
    longestRow->addWidget(measureText_);
    layout->addRow("Longest line", longest);
    layout->setFooter("Automatic shows two columns when the window is wide enough for both at the longest line, and "
                      "one otherwise. Lines never grow past it, however wide the window.");

    auto* turning = addSection("Turning Pages");
    pageTurns_ = new QComboBox(turning);
    // refresh() selects these two by position, Slide at 0 and None at 1, so a new order must be
    // changed there too.
    pageTurns_->addItem("Slide", true);
    pageTurns_->addItem("None", false);
    WalkTargets::label(pageTurns_, "Page turns");
    connect(pageTurns_, &QComboBox::activated, this,
            [this](int index) { storage_.set(&ReaderStyle::animated, pageTurns_->itemData(index).toBool()); });
    turning->addRow("Page turns", pageTurns_);
    edgeClicks_ = new QCheckBox("Click the page edges to turn pages", turning);
    WalkTargets::label(edgeClicks_, "Click the page edges");
    connect(edgeClicks_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::edgeClicks, on); });
    turning->addRow(edgeClicks_);
    hidesToolbar_ = new QCheckBox("Hide the toolbar in full screen", turning);
    WalkTargets::label(hidesToolbar_, hidesToolbar_->text());
    connect(hidesToolbar_, &QCheckBox::clicked, this, [this](bool on) { storage_.set(&ReaderStyle::hidesToolbar, on); });
    turning->addRow(hidesToolbar_);
    turning->setFooter("Space, the arrow keys and a two-finger swipe always turn pages. Turning animations off in your "
                       "desktop settings turns the slide off.");

    // Connected before the first refresh, which is called directly because no change has been
    // signalled yet.
    connect(&storage_, &ReaderStyleStorage::changed, this, &PagePane::refresh);
    refresh();
}

void PagePane::refresh() {
    const ReaderStyle style = storage_.style();
    const bool paginated = style.flow == ReaderStyle::Flow::paginated;
    preview_->setStyle(style);
    flow_->setCurrent(static_cast<int>(style.flow));
    columns_->setCurrent(static_cast<int>(style.columns));
    margins_->setCurrent(static_cast<int>(style.margins));
    // During a drag the handle is left to the user, since setting it from the rounded stored value
    // would pull it about. The text beside it still follows.
    if (!measure_->isSliderDown()) measure_->refresh();
    measureText_->setText(wholeNumber(style.measure) + " chars");
    {
        const QSignalBlocker quiet(pageTurns_);
        pageTurns_->setCurrentIndex(style.animated ? 0 : 1);
    }
    // Page turns and edge clicks concern pages only, so they are disabled in scrolled flow. Their
    // stored values stay and show again when pages return.
    pageTurns_->setEnabled(paginated);
    {
        const QSignalBlocker quiet(edgeClicks_);
        edgeClicks_->setChecked(style.edgeClicks);
    }
    edgeClicks_->setEnabled(paginated);
    {
        const QSignalBlocker quiet(hidesToolbar_);
        hidesToolbar_->setChecked(style.hidesToolbar);
    }
}

}  // namespace tomery::app
