/*
 * Assembles settings panes from nested layouts: a form stacks sections in a column, a section puts
 * its rows in a form layout inside a frame, and small helpers make the plain, dimmed and red
 * labels. Widgets are made with a parent, so Qt's object tree deletes them. The form and the
 * segmented picker both keep a stretch as the last layout item and insert new items just before
 * it, which their index arithmetic relies on.
 */
#include "Tomery/Common/SettingsForm.hpp"

#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPalette>
#include <QVBoxLayout>

namespace tomery::app {

namespace {

// Takes the placeholder role of the widget's palette; callers copy it into WindowText, the role a
// label draws its text with.
QColor dimmed(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

}  // namespace

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Under a label's default automatic format, text that looks like markup would be rendered as
    // rich text.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, bool caption) {
    auto* label = plainLabel(text, parent);
    if (caption) {
        auto small = label->font();
        // A 10 point font becomes 8.5 points.
        small.setPointSizeF(small.pointSizeF() * 0.85);
        label->setFont(small);
    }
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, dimmed(label));
    label->setPalette(colours);
    return label;
}

QLabel* problemLabel(QWidget* parent) {
    auto* label = plainLabel({}, parent);
    label->setWordWrap(true);
    QPalette red = label->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    label->setPalette(red);
    return label;
}

SettingsFooter::SettingsFooter(const QString& text, QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setText(text);
    setWordWrap(true);
    // AlignLeading follows the layout direction: left in left-to-right interfaces, right in the
    // others.
    setAlignment(Qt::AlignLeading | Qt::AlignTop);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, dimmed(this));
    setPalette(colours);
    auto small = font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    setFont(small);
}

SettingsSection::SettingsSection(const QString& header, QWidget* parent) : QWidget(parent), header_(header) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    title_ = plainLabel(header, this);
    auto bold = title_->font();
    bold.setBold(true);
    title_->setFont(bold);
    // The title label exists even without a header and is only hidden, so setHeader can show it
    // later.
    title_->setVisible(!header.isEmpty());
    column->addWidget(title_);
    auto* frame = new QFrame(this);
    frame->setFrameShape(QFrame::StyledPanel);
    rows_ = new QFormLayout(frame);
    // Fields stretch to the available width unless their size policy is fixed.
    rows_->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    rows_->setLabelAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    column->addWidget(frame);
}

void SettingsSection::setHeader(const QString& header) {
    header_ = header;
    title_->setText(header);
    title_->setVisible(!header.isEmpty());
}

void SettingsSection::addRow(const QString& label, QWidget* control) {
    // A name the caller has already given the control is kept.
    if (control->accessibleName().isEmpty()) control->setAccessibleName(label);
    rows_->addRow(plainLabel(label, this), control);
}

QLabel* SettingsSection::addRow(const QString& label, const QString& secondLine, QWidget* control) {
    auto* labels = new QWidget(this);
    auto* column = new QVBoxLayout(labels);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    column->addWidget(plainLabel(label, labels));
    auto* second = plainLabel(secondLine, labels);
    // A long explanation wraps at a fixed width, so that it never pushes the row's control out of the window's
    // fixed width, and is given the height of its lines: the form's label column sizes a wrapping label by its
    // own guess of a width, then squeezes it to fewer lines than it needs. A short one keeps to one line.
    constexpr int widest = 220;
    // Measured once, for the text passed in: 180 pixels stay on one line, 300 pixels wrap.
    if (second->fontMetrics().horizontalAdvance(secondLine) > widest) {
        // Must come before the height is asked for, which would otherwise be that of the unwrapped
        // text.
        second->setWordWrap(true);
        second->setFixedWidth(widest);
        second->setMinimumHeight(second->heightForWidth(widest));
    }
    QPalette colours = second->palette();
    colours.setColor(QPalette::WindowText, dimmed(second));
    second->setPalette(colours);
    column->addWidget(second);
    if (control->accessibleName().isEmpty()) control->setAccessibleName(label);
    rows_->addRow(labels, control);
    return second;
}

void SettingsSection::addRow(QWidget* control) { rows_->addRow(control); }

QCheckBox* SettingsSection::addToggle(const QString& title, const QString& description) {
    auto* row = new QWidget(this);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(2);
    auto* box = new QCheckBox(title, row);
    column->addWidget(box);
    // An empty description adds no label, so the row is no taller than its check box.
    if (!description.isEmpty()) column->addWidget(new SettingsFooter(description, row));
    addRow(row);
    return box;
}

// The layout finds a row by the widget added to it. For a toggle that is the parent of the
// returned check box, since the box itself sits one level deeper.
void SettingsSection::setRowVisible(QWidget* control, bool visible) { rows_->setRowVisible(control, visible); }

SettingsFooter* SettingsSection::setFooter(const QString& text) {
    // The label is made on first use and placed below the frame; later calls change its text, so a
    // pointer returned earlier stays good.
    if (!footer_) {
        footer_ = new SettingsFooter(text, this);
        layout()->addWidget(footer_);
    } else {
        footer_->setText(text);
    }
    return footer_;
}

SettingsForm::SettingsForm(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 16, 20, 20);
    column->setSpacing(18);
    // The stretch takes up spare height, which keeps the sections together at the top.
    column->addStretch(1);
}

SettingsSection* SettingsForm::addSection(const QString& header) {
    auto* section = new SettingsSection(header, this);
    addSection(section);
    return section;
}

void SettingsForm::addSection(QWidget* section) {
    auto* column = static_cast<QVBoxLayout*>(layout());
    // With two sections the layout holds three items, so the new one goes in at index 2, ahead of
    // the stretch. The cast above holds because the constructor installs a QVBoxLayout.
    column->insertWidget(column->count() - 1, section);
}

// The title is appended like a section, so it stands above only those sections added after it.
QLabel* SettingsForm::addTitle() {
    auto* title = plainLabel({}, this);
    auto big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.2);
    big.setBold(true);
    title->setFont(big);
    addSection(title);
    return title;
}

std::vector<SettingsSection*> SettingsForm::sections() const {
    std::vector<SettingsSection*> found;
    // Lists direct children in the order they were parented; titles and other widgets that are not
    // a SettingsSection are left out.
    for (auto* child : findChildren<SettingsSection*>(Qt::FindDirectChildrenOnly)) found.push_back(child);
    return found;
}

SegmentedPicker::SegmentedPicker(QWidget* parent) : QWidget(parent), group_(new QButtonGroup(this)) {
    group_->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    // The segments stay side by side at the leading edge however wide the row is.
    row->addStretch(1);
    // idClicked reports user clicks, including one on the segment already checked, so chosen can
    // repeat the current tag.
    connect(group_, &QButtonGroup::idClicked, this, &SegmentedPicker::chosen);
}

QToolButton* SegmentedPicker::addSegment(const QString& title, int tag) {
    auto* button = new QToolButton(this);
    button->setText(title);
    button->setCheckable(true);
    button->setAutoRaise(false);
    button->setAccessibleName(title);
    // A tag of -1 won't do: QButtonGroup takes it as a request to assign an id itself, and
    // current() returns -1 when nothing is checked.
    group_->addButton(button, tag);
    auto* row = static_cast<QHBoxLayout*>(layout());
    row->insertWidget(row->count() - 1, button);
    return button;
}

void SegmentedPicker::setCurrent(int tag) {
    // An unknown tag leaves the present choice as it is.
    if (auto* button = group_->button(tag)) {
        const QSignalBlocker quiet(group_);
        button->setChecked(true);
    }
}

int SegmentedPicker::current() const { return group_->checkedId(); }

// Null for an unknown tag, as qobject_cast passes null through.
QToolButton* SegmentedPicker::segment(int tag) const { return qobject_cast<QToolButton*>(group_->button(tag)); }

SettingsLinkRow::SettingsLinkRow(platform::PreferenceStore& preferences, SettingsPage page, const QString& walkLabel,
                                 QWidget* label, QWidget* parent)
    : QToolButton(parent), page_(page) {
    setAutoRaise(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(6, 4, 6, 4);
    // The row takes over the caller's label and deletes it with itself.
    label->setParent(this);
    // Mouse events over the content go to the button, so the whole row reacts as one.
    label->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(label, 1);
    auto* chevron = new QLabel(this);
    chevron->setPixmap(symbolIcon("chevron.right").pixmap(12, 12));
    chevron->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(chevron);
    // A tool button's size hint comes from its own text and icon, not from this layout. The 8 is
    // the top and bottom margins of 4 each: a 16 pixel label needs 24.
    setMinimumHeight(label->sizeHint().height() + 8);
    WalkTargets::label(this, walkLabel);
    // The store is captured by reference and must outlive the row; the page is copied.
    connect(this, &QToolButton::clicked, this,
            [&preferences, page] { SettingsRoute::shared().openPage(preferences, page); });
}

QWidget* unavailableContent(const QString& title, QWidget* parent) {
    auto* form = new SettingsForm(parent);
    auto* section = form->addSection(title);
    section->addRow(plainLabel("These settings aren't available in this version of Tomery.", section));
    return form;
}

}  // namespace tomery::app
