/*
 * Builds the device rows and replaces them when what they show has changed. setDevices() compares
 * the incoming devices and connected ids with the copies it kept; on a difference it discards the
 * old rows and makes a DeviceRow for each device. A row has its label composed by deviceLabel()
 * and then picks the parts out of it again by type or object name. Rows and dots have no way to
 * update themselves, so a new state means new widgets.
 */
#include "DeviceRowList.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include "Metadata/RelativeDates.hpp"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>

namespace tomery::app {

namespace {

QColor secondary(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

}  // namespace

ConnectedDot::ConnectedDot(bool on, QWidget* parent) : QWidget(parent), on_(on) { setFixedSize(7, 7); }

// The off colour is read from the palette at paint time, not kept, and drawn at 40 percent
// opacity.
void ConnectedDot::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    QColor colour = on_ ? QColor(Qt::green) : secondary(this);
    if (!on_) colour.setAlphaF(0.4);
    painter.setBrush(colour);
    painter.drawEllipse(rect());
}

namespace {

// The object names given here are what DeviceRow's constructor searches for, so the two must
// change together.
QWidget* deviceLabel(const catalog::DeviceSummary& device, bool connected) {
    auto* label = new QWidget;
    auto* row = new QHBoxLayout(label);
    row->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(label);
    icon->setFixedWidth(26);
    icon->setPixmap(symbolIcon("ipad").pixmap(20, 20));
    row->addWidget(icon);
    auto* column = new QVBoxLayout();
    column->setSpacing(2);
    column->addWidget(plainLabel(qs(device.name), label));
    auto* line = new QHBoxLayout();
    line->setSpacing(5);
    auto* dot = new ConnectedDot(connected, label);
    line->addWidget(dot, 0, Qt::AlignVCenter);
    auto* status = secondaryLabel(DeviceRow::statusLine(device, connected), label, true);
    status->setObjectName("status");
    status->setWordWrap(false);
    line->addWidget(status);
    line->addStretch(1);
    column->addLayout(line);
    row->addLayout(column);
    row->addStretch(1);
    // With nothing waiting no badge is made, and DeviceRow's search for it then gives null.
    if (device.waiting >= 1) {
        auto* badge = plainLabel(whole(device.waiting) + " waiting", label);
        badge->setObjectName("badge");
        auto small = badge->font();
        small.setPointSizeF(small.pointSizeF() * 0.85);
        badge->setFont(small);
        badge->setContentsMargins(7, 2, 7, 2);
        auto accent = label->palette().color(QPalette::Highlight);
        // An alpha of 38 out of 255 tints the background with about 15 percent of the highlight
        // colour.
        badge->setStyleSheet(QString("background: rgba(%1, %2, %3, 38); border-radius: 8px;")
                                 .arg(accent.red())
                                 .arg(accent.green())
                                 .arg(accent.blue()));
        row->addWidget(badge);
    }
    auto* count = secondaryLabel(whole(device.books) + (device.books == 1 ? " book" : " books"), label, true);
    count->setObjectName("count");
    row->addWidget(count);
    return label;
}

}  // namespace

// The base class takes the label first, then the members are found among this row's descendants.
// This needs the label to be under the row by the time the base constructor returns.
DeviceRow::DeviceRow(platform::PreferenceStore& preferences, const catalog::DeviceSummary& device, bool connected,
                     QWidget* parent)
    : SettingsLinkRow(preferences, SettingsPage::device(device.id), "device: " + qs(device.name),
                      deviceLabel(device, connected), parent),
      device_(device),
      dot_(findChild<ConnectedDot*>()),
      status_(findChild<QLabel*>("status")),
      badge_(findChild<QLabel*>("badge")),
      count_(findChild<QLabel*>("count")) {
    setAccessibleName(qs(device.name));
}

// personIsSelf is tested first, so it wins over a known name. Another owner needs both an id and a
// name; with either absent the line says "No owner yet".
QString DeviceRow::statusLine(const catalog::DeviceSummary& device, bool connected) {
    const QString when = connected ? QString("Connected now")
                                   : "Last connected " + qs(metadata::text::shortRelativeDate(device.lastSeenAt));
    QString owner = "No owner yet";
    if (device.personIsSelf) owner = "Yours";
    else if (device.personID && device.personName) owner = qs(*device.personName) + "\u2019s";
    return QStringList{when, owner, qs(device.model)}.join(" \u00B7 ");
}

DeviceRowList::DeviceRowList(QWidget* parent) : QWidget(parent), layout_(new QVBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    noDevice_ = secondaryLabel({}, this, false);
    noDevice_->setWordWrap(true);
    layout_->addWidget(noDevice_);
}

void DeviceRowList::setDevices(platform::PreferenceStore* preferences,
                               const std::vector<catalog::DeviceSummary>& devices,
                               const std::set<std::int64_t>& connected) {
    noDevice_->setVisible(devices.empty());
    // The row count matters when an earlier call had no preferences: it stored the devices but
    // built no rows, so the same devices with preferences must still get through.
    if (devices == shownDevices_ && connected == shownConnected_ && rows_.size() == devices.size()) return;
    shownDevices_ = devices;
    shownConnected_ = connected;
    for (auto* row : rows_) {
        // deleteLater() waits for the event loop, so a row may be replaced while one of its own
        // signals is being handled. Hiding it first takes it out of the layout's space at once.
        row->hide();
        row->deleteLater();
    }
    rows_.clear();
    if (!preferences) return;
    for (const auto& device : devices) {
        auto* row = new DeviceRow(*preferences, device, connected.contains(device.id), this);
        layout_->addWidget(row);
        rows_.push_back(row);
    }
}

}  // namespace tomery::app
