#pragma once
// A list of devices as link rows to their pages, as the Devices pane and a person's page show it: each row with the
// device's name, whether it is connected now, whose it is and its model, how many books wait for it and how many it
// holds. Names are shown as plain text. GUI thread only.
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Records/DeviceSummary.hpp"

#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <cstdint>
#include <set>
#include <vector>

namespace tomery::app {

// The dot that tells whether a device is plugged in now: green when on, else dimmed.
class ConnectedDot : public QWidget {
    Q_OBJECT
public:
    explicit ConnectedDot(bool on, QWidget* parent = nullptr);
    bool isOn() const { return on_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    bool on_;
};

// One device as a link row to its page: its name, whether it is connected, whose it is and its model, how many
// books wait for it and how many it holds.
class DeviceRow : public SettingsLinkRow {
    Q_OBJECT
public:
    DeviceRow(platform::PreferenceStore& preferences, const catalog::DeviceSummary& device, bool connected,
              QWidget* parent = nullptr);

    // "Connected now · Yours · Kindle Oasis", "Last connected 4 Mar · Ann’s · Kindle".
    static QString statusLine(const catalog::DeviceSummary& device, bool connected);

    const catalog::DeviceSummary& device() const { return device_; }
    ConnectedDot* dot() const { return dot_; }
    QLabel* status() const { return status_; }
    // None when nothing waits.
    QLabel* badge() const { return badge_; }
    QLabel* count() const { return count_; }

private:
    catalog::DeviceSummary device_;
    ConnectedDot* dot_;
    QLabel* status_;
    QLabel* badge_;
    QLabel* count_;
};

// The rows of a list of devices over the line shown when there is none. `setDevices` builds the rows anew only
// when the devices or the connected ones changed, so a repeated delivery keeps the rows (and their focus) in place.
class DeviceRowList : public QWidget {
    Q_OBJECT
public:
    explicit DeviceRowList(QWidget* parent = nullptr);

    void setDevices(platform::PreferenceStore* preferences, const std::vector<catalog::DeviceSummary>& devices,
                    const std::set<std::int64_t>& connected);

    QLabel* noDevice() const { return noDevice_; }
    const std::vector<DeviceRow*>& rows() const { return rows_; }

private:
    QVBoxLayout* layout_;
    QLabel* noDevice_;
    std::vector<DeviceRow*> rows_;
    std::vector<catalog::DeviceSummary> shownDevices_;
    std::set<std::int64_t> shownConnected_;
};

}  // namespace tomery::app
