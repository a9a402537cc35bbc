/*
 * Paints the theme buttons by hand and keeps them in step with a selection held elsewhere. A press
 * only writes an id through the binding; what the row shows changes in full when refresh() reads
 * that binding and builds each theme from the given style. Size hint and painting share one table
 * of measures, so a change to the layout has to be made in both.
 */
#include "ThemeSwatches.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>

namespace tomery::app {

using catalog::ReaderTheme;

namespace {

// The box is the coloured area; `corner` rounds it, `ring` rounds the selection ring outside it,
// and `font` is the sample's point size.
struct Metrics {
    QSizeF box;
    qreal corner, ring, font;
};

Metrics metrics(ThemeSwatch::Size size) {
    if (size == ThemeSwatch::Size::regular) return {{68, 46}, 8, 10, 18};
    return {{40, 28}, 6, 8, 13};
}

// Room kept on each side of the box for the selection ring, whether it is drawn or not, so
// selecting a theme moves nothing.
constexpr qreal around = 3;

}  // namespace

ThemeSwatch::ThemeSwatch(Size size, QWidget* parent) : QAbstractButton(parent), size_(size) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
}

void ThemeSwatch::setTheme(const ReaderTheme& theme) {
    theme_ = theme;
    const auto name = QString::fromStdString(theme.name);
    setToolTip(name);
    setText(name);
    update();
}

// A small swatch asks for its box and margins, 46 by 34. A regular one is 74 wide and adds to its
// 52 of height a gap of 6 and one line of the name.
QSize ThemeSwatch::sizeHint() const {
    const auto m = metrics(size_);
    const QSizeF swatch = m.box + QSizeF(2 * around, 2 * around);
    if (size_ == Size::small) return swatch.toSize();
    QFont font = this->font();
    font.setPointSizeF(11);
    return QSize(qRound(swatch.width()), qRound(swatch.height()) + 6 + QFontMetrics(font).height());
}

void ThemeSwatch::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const auto m = metrics(size_);
    // Centres the swatch when the layout gives more width: at 90 wide a regular one starts at (90
    // - 68 - 6) / 2 = 8.
    const qreal left = (width() - m.box.width() - 2 * around) / 2;
    const QRectF outer(left, 0, m.box.width() + 2 * around, m.box.height() + 2 * around);
    const QRectF box = outer.adjusted(around, around, -around, -around);

    QPainterPath shape;
    shape.addRoundedRect(box, m.corner, m.corner);
    painter.fillPath(shape, ThemeSwatches::colourOf(theme_.page));
    QPen hairline(QColor::fromRgbF(0, 0, 0, 0.18), 0.5);
    painter.setPen(hairline);
    // A pen paints half its width to either side, so the quarter inset keeps the half-unit line
    // inside the box.
    painter.drawRoundedRect(box.adjusted(0.25, 0.25, -0.25, -0.25), m.corner, m.corner);

    QFont serif = font();
    serif.setFamily("serif");
    serif.setStyleHint(QFont::Serif);
    serif.setPointSizeF(m.font);
    serif.setWeight(QFont::Normal);
    painter.setFont(serif);
    painter.setPen(ThemeSwatches::colourOf(theme_.ink));
    painter.drawText(box, Qt::AlignCenter, "Aa");

    if (isChecked()) {
        QPen ring(palette().color(QPalette::Highlight), 2.5);
        painter.setPen(ring);
        painter.setBrush(Qt::NoBrush);
        // The inset is half the pen's width: the ring covers the outer 2.5 of the 3 around the box
        // and leaves a gap of 0.5.
        painter.drawRoundedRect(outer.adjusted(1.25, 1.25, -1.25, -1.25), m.ring, m.ring);
    }
    if (size_ == Size::regular) {
        QFont name = font();
        name.setPointSizeF(11);
        name.setWeight(isChecked() ? QFont::DemiBold : QFont::Normal);
        painter.setFont(name);
        painter.setPen(palette().color(QPalette::WindowText));
        painter.drawText(QRectF(0, outer.bottom() + 6, width(), height() - outer.bottom() - 6),
                         Qt::AlignHCenter | Qt::AlignTop, QString::fromStdString(theme_.name));
    }
}

ThemeSwatches::ThemeSwatches(Binding<ID> selection, Size size, const QString& walkLabel, QWidget* parent)
    : QWidget(parent), selection_(std::move(selection)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, size == Size::regular ? 2 : 0, 0, size == Size::regular ? 2 : 0);
    row->setSpacing(size == Size::regular ? 14 : 8);
    auto* group = new QButtonGroup(this);
    group->setExclusive(true);
    for (const ID id : ReaderTheme::allIDs) {
        auto* button = new ThemeSwatch(size, this);
        // The id's number is the index, so ids must run from 0 to 4 and fill every slot:
        // setWalkLabel() dereferences them all.
        buttons_[static_cast<std::size_t>(id)] = button;
        group->addButton(button);
        row->addWidget(button, 0, Qt::AlignVCenter);
        // clicked() comes from a press and not from setChecked(), so refresh() never writes back
        // through the binding.
        connect(button, &QAbstractButton::clicked, this, [this, id] { selection_.set(id); });
    }
    row->addStretch(1);
    // Gives the buttons their themes before setWalkLabel() reads the names; custom colours are the
    // default style's until the next refresh.
    refresh(ReaderStyle{});
    setWalkLabel(walkLabel);
}

// An id without a fixed theme is the custom one, built from the style's three colours.
ReaderTheme ThemeSwatches::themeOf(ID id, const ReaderStyle& style) {
    if (auto theme = ReaderTheme::theme(id)) return *theme;
    return ReaderTheme::custom(style.customInk, style.customPage, style.customLink);
}

QColor ThemeSwatches::colourOf(const std::string& text) {
    const auto rgb = ReaderTheme::rgb(text);
    if (!rgb) return QColor::fromRgbF(0, 0, 0);
    return QColor::fromRgbF(static_cast<float>(rgb->red), static_cast<float>(rgb->green), static_cast<float>(rgb->blue));
}

void ThemeSwatches::refresh(const ReaderStyle& style) {
    const ID selected = selection_.get();
    for (const ID id : ReaderTheme::allIDs) {
        auto* button = this->button(id);
        button->setTheme(themeOf(id, style));
        // An exclusive group ignores unchecking its checked button, but checking another one
        // unchecks it, so the loop ends right whichever comes first.
        button->setChecked(id == selected);
    }
}

void ThemeSwatches::setWalkLabel(const QString& walkLabel) {
    for (auto* button : buttons_) {
        const auto name = QString::fromStdString(button->theme().name);
        WalkTargets::label(button, walkLabel + "=" + name);
        button->setAccessibleName(name);
    }
}

}  // namespace tomery::app
