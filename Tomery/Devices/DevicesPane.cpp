/*
 * Lays out the Devices settings and keeps them in step with the stored values. User input goes one
 * way: a click, a menu choice or the slider writes through a binding of library_. Stored values
 * come back the other way, when library_ reports a change and refresh() copies a snapshot into the
 * controls without setting off another write. The device rows have two sources, the observed query
 * and the set of connected ids, and rebuildDevices() joins them whenever either changes.
 */
#include "DevicesPane.hpp"

#include "Tomery/AmazonSync/AmazonSyncSettings.hpp"
#include "Tomery/Common/FollowRequest.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Settings/SettingKeys.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPointF>

#include <cmath>

namespace tomery::app {

using catalog::DeviceFileName;
using catalog::SettingKeys;

// Cuts instead of rounding, so 89.9 gives "89%" and a threshold is never shown as higher than it
// is.
QString DevicesPane::thresholdText(double threshold) {
    return QString::number(static_cast<long long>(std::trunc(threshold))) + "%";
}

// library_ is made from the member context_, not from the parameter, which has been moved from by
// then. The header must therefore keep context_ declared before library_.
DevicesPane::DevicesPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), library_(new LibrarySettingsModel(context_, this)) {
    devicesSection_ = addSection("Your Devices");
    deviceList_ = new DeviceRowList(devicesSection_);
    deviceList_->noDevice()->setText("No device yet. Connect one with its USB cable and Tomery remembers it.");
    devicesSection_->addRow(deviceList_);
    devicesSection_->setFooter("Tomery remembers every device you connect and what was on it last time. Each device "
                               "belongs to one person. Choose one to rename it, change whose it is, see its books, or "
                               "forget it.");

    sendToKindle_ = new SendToKindleSettings(context_, this);
    addSection(sendToKindle_);

    auto* connecting = addSection("When a Device Is Connected");
    readProgress_ = toggle(connecting, "Read progress from the device",
                           "Records how far its owner has read each book that is also in Tomery. Works with Kindle; "
                           "other devices get copying only.",
                           SettingKeys::deviceReadProgress());
    thresholdRow_ = new QWidget(connecting);
    auto* thresholdLayout = new QHBoxLayout(thresholdRow_);
    thresholdLayout->setContentsMargins(0, 0, 0, 0);
    thresholdLayout->setSpacing(8);
    // The bounds 50 and 100 appear again in the "walkRange" property below, so a change to one
    // needs the other.
    threshold_ = new SettingSlider(library_->doubleBinding(SettingKeys::readThreshold()), 50, 100, 5, thresholdRow_);
    threshold_->setAccessibleName("Mark as read at");
    thresholdLayout->addWidget(threshold_, 1);
    thresholdText_ = new QLabel(thresholdRow_);
    thresholdText_->setFixedWidth(40);
    thresholdText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    thresholdText_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    thresholdLayout->addWidget(thresholdText_);
    thresholdRow_->setProperty("walkRange", QPointF(50, 100));
    WalkTargets::label(thresholdRow_, "Mark as read at");
    {
        // The title and its description over the slider, like the switches around it.
        auto* block = new QWidget(connecting);
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(2);
        auto* title = plainLabel("Mark as read at", block);
        column->addWidget(title);
        column->addWidget(new SettingsFooter("Your progress there sets Reading, and this much sets Read. Books you set "
                                             "by hand are left alone.",
                                             block));
        column->addWidget(thresholdRow_);
        // Kept so that refresh() can dim the title too: it sits in the block above thresholdRow_,
        // and disabling that row doesn't reach it.
        thresholdTitle_ = title;
        connecting->addRow(block);
    }
    assignOwners_ = toggle(connecting, "Give unassigned books to the device\u2019s owner",
                           "Books on it that are in Tomery and belong to nobody yet become its owner\u2019s.",
                           SettingKeys::deviceAssignOwners());
    copyQueue_ = toggle(connecting, "Copy books waiting for it", "Books you chose for this device while it was away.",
                        SettingKeys::deviceCopyQueue());
    eject_ = toggle(connecting, "Eject when copying finishes", {}, SettingKeys::deviceEject());
    connecting->setFooter("This runs whenever Tomery is open, even behind other apps. Tomery only reads from the "
                          "device: it never changes your place, notes or collections there. Changes you make in "
                          "Tomery always win.");

    amazon_ = new AmazonSyncSettings(context_, this);
    addSection(amazon_);

    auto* files = addSection("Copied Files");
    writeDetails_ = toggle(files, "Write Tomery\u2019s details into copied files",
                           "Title, author, series and cover, so the device\u2019s library matches yours.",
                           SettingKeys::deviceWriteDetails());
    fileName_ = new QComboBox(files);
    // Each item carries its enum value as data. Both the write below and the lookup in refresh()
    // go by that value, so the items may be reordered freely.
    fileName_->addItem("Title - Author", static_cast<int>(DeviceFileName::titleAuthor));
    fileName_->addItem("Title", static_cast<int>(DeviceFileName::title));
    WalkTargets::label(fileName_, "Name files on the device");
    // The activated signal comes from a choice by the user, not from setCurrentIndex(), so showing
    // a stored value doesn't write it back.
    connect(fileName_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::deviceFileName())
            .set(static_cast<DeviceFileName>(fileName_->itemData(index).toInt()));
    });
    files->addRow("Name files on the device", fileName_);
    files->setFooter("Each device gets a format it opens: a Kindle gets EPUBs converted on the way, since it can\u2019t "
                     "open EPUB over USB. AZW3, MOBI and PDF copy as they are.");

    // The observers are attached after all controls exist, because refresh() and rebuildDevices()
    // use the widget pointers, which have no value until they are assigned above.
    connect(library_, &LibrarySettingsModel::changed, this, &DevicesPane::refresh);
    if (context_.connected)
        connect(context_.connected.get(), &ConnectedDevices::changed, this, &DevicesPane::rebuildDevices);
    if (context_.queries)
        observation_ = followRequest(
            *context_.queries,
            catalog::FixedSQLRequest<catalog::DeviceSummary>(std::string(catalog::DeviceSummary::everyDeviceSQL)),
            [this](const std::vector<catalog::DeviceSummary>& rows) {
                // The flag, the devices and the rows are all set before the signal, so a listener
                // to devicesChanged() finds them up to date. An empty result counts as delivered
                // too, which tells "no devices" from "not loaded yet".
                delivered_ = true;
                devices_ = rows;
                rebuildDevices();
                emit devicesChanged();
            });
    // Fills the controls at once instead of waiting for a first change. While devices_ is still
    // empty, the line for no devices is shown.
    refresh();
    rebuildDevices();
}

// Adds a checkbox bound to one boolean setting. It listens to clicked, which setChecked() doesn't
// emit, so refresh() can't cause a write. The key is captured by value because the connection
// lives on after the reference passed in may have ended.
QCheckBox* DevicesPane::toggle(SettingsSection* section, const QString& title, const QString& description,
                               const catalog::SettingKey<bool>& key) {
    auto* box = section->addToggle(title, description);
    WalkTargets::label(box, title);
    connect(box, &QCheckBox::clicked, this, [this, key](bool on) { library_->boolBinding(key).set(on); });
    return box;
}

// Copies one snapshot of the settings into the controls. It runs at construction and after each
// change reported by library_, including changes made through this pane's own controls.
void DevicesPane::refresh() {
    const auto snapshot = library_->snapshot();
    // Blocks the box's signals while it is set, so listeners outside this pane don't take a
    // refresh for a change by the user.
    const auto set = [](QCheckBox* box, bool on) {
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    };
    const bool reading = snapshot.value(SettingKeys::deviceReadProgress());
    set(readProgress_, reading);
    set(assignOwners_, snapshot.value(SettingKeys::deviceAssignOwners()));
    set(copyQueue_, snapshot.value(SettingKeys::deviceCopyQueue()));
    set(eject_, snapshot.value(SettingKeys::deviceEject()));
    set(writeDetails_, snapshot.value(SettingKeys::deviceWriteDetails()));
    const double threshold = snapshot.value(SettingKeys::readThreshold());
    threshold_->refresh();
    thresholdText_->setText(thresholdText(threshold));
    // The threshold applies to progress read from a device, so the slider and its title are
    // disabled while that reading is off. The stored threshold is kept.
    thresholdRow_->setEnabled(reading);
    thresholdTitle_->setEnabled(reading);
    thresholdRow_->setProperty("walkValue", threshold);
    const QSignalBlocker quiet(fileName_);
    // findData() gives -1 for a value that no item carries, and the box then shows no selection.
    fileName_->setCurrentIndex(fileName_->findData(static_cast<int>(snapshot.value(SettingKeys::deviceFileName()))));
}

// Without a source of connected devices the set is empty and each row reads as not connected.
// Repeated calls are cheap, since setDevices() returns early when nothing changed.
void DevicesPane::rebuildDevices() {
    deviceList_->setDevices(context_.preferences, devices_,
                            context_.connected ? context_.connected->ids() : std::set<std::int64_t>{});
}

}  // namespace tomery::app
