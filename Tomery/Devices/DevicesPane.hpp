#pragma once
// The Devices pane: every remembered e-reader (most recently seen first, each a link to its page), the Send to
// Kindle by Email section, what happens when a device is connected, the Reading from Amazon section, and how
// copied files are written. Each control is one library setting, read from the observed settings rows and written
// at once; the device list is an observed query, so connections and changes made elsewhere show at once. GUI
// thread only.
#include "DeviceRowList.hpp"
#include "SendToKindleSettings.hpp"

#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/DeviceSummary.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QVBoxLayout>

#include <set>
#include <vector>

namespace tomery::app {

class DevicesPane : public SettingsForm {
    Q_OBJECT
public:
    explicit DevicesPane(SettingsContext context, QWidget* parent = nullptr);

    // "90%": the stored threshold cut to a whole number.
    static QString thresholdText(double threshold);

    LibrarySettingsModel& library() { return *library_; }
    bool devicesDelivered() const { return delivered_; }

    SettingsSection* devicesSection() const { return devicesSection_; }
    QLabel* noDevice() const { return deviceList_->noDevice(); }
    std::vector<DeviceRow*> deviceRows() const { return deviceList_->rows(); }
    SendToKindleSettings* sendToKindle() const { return sendToKindle_; }
    QWidget* amazon() const { return amazon_; }
    QCheckBox* readProgress() const { return readProgress_; }
    QWidget* thresholdRow() const { return thresholdRow_; }
    SettingSlider* threshold() const { return threshold_; }
    QLabel* thresholdLabel() const { return thresholdText_; }
    QCheckBox* assignOwners() const { return assignOwners_; }
    QCheckBox* copyQueue() const { return copyQueue_; }
    QCheckBox* eject() const { return eject_; }
    QCheckBox* writeDetails() const { return writeDetails_; }
    QComboBox* fileName() const { return fileName_; }

signals:
    // The device list was delivered.
    void devicesChanged();

private:
    QCheckBox* toggle(SettingsSection* section, const QString& title, const QString& description,
                      const catalog::SettingKey<bool>& key);
    void refresh();
    void rebuildDevices();

    SettingsContext context_;
    LibrarySettingsModel* library_;
    catalog::ObservationHandle observation_;
    std::vector<catalog::DeviceSummary> devices_;
    bool delivered_ = false;

    SettingsSection* devicesSection_;
    DeviceRowList* deviceList_;
    SendToKindleSettings* sendToKindle_;
    QWidget* amazon_;
    QCheckBox* readProgress_;
    QWidget* thresholdRow_;
    QLabel* thresholdTitle_;
    SettingSlider* threshold_;
    QLabel* thresholdText_;
    QCheckBox* assignOwners_;
    QCheckBox* copyQueue_;
    QCheckBox* eject_;
    QCheckBox* writeDetails_;
    QComboBox* fileName_;
};

}  // namespace tomery::app
