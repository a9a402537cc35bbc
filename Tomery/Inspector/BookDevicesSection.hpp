#pragma once
// The inspector's "Devices" section of one book: each e-reader that held the book at its last connection or waits
// to receive it (most recently seen first) with who owns it and "Connected" or "Away", or "Don’t Copy" for one
// waiting; the book's Send to Kindle line; "No device yet. Connect one with its USB cable and Tomery remembers it."
// while no device is remembered; "Copy to Device…" (once one is) and "Send to Kindle". The devices are observed; a
// failed unqueue shows its text in red under the section until the next success. Names are plain text.
// GUI thread only.
#include "PeopleSectionsEnvironment.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/DeviceRows.hpp"

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include <vector>

class QVBoxLayout;

namespace tomery::app {

class BookDevicesSection : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* noDeviceText = "No device yet. Connect one with its USB cable and Tomery remembers it.";

    // The small line under a device's name.
    static QString detailLine(const catalog::BookDevice& device);

    BookDevicesSection(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent = nullptr);
    ~BookDevicesSection() override;

    const std::vector<catalog::BookDevice>& devices() const { return devices_; }

    void unqueue(std::int64_t deviceID);
    void copyToDevice();
    void sendToKindle();

    // The device rows' names, detail lines and trailing texts ("Connected", "Away" or "Don’t Copy"), in order.
    struct RowTexts {
        QString name;
        QString detail;
        QString trailing;
        bool operator==(const RowTexts&) const = default;
    };
    std::vector<RowTexts> rows() const;
    QPushButton* dontCopyButton(std::int64_t deviceID) const;
    QLabel* noDeviceLabel() const { return noDevice_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* sendButton() const { return send_; }
    QLabel* errorLabel() const { return error_; }

signals:
    void devicesChanged();
    void unqueueEnded();

private:
    void follow();
    void rebuild();
    void updateRemembered();

    std::int64_t id_;
    PeopleSectionsEnvironment environment_;
    std::vector<catalog::BookDevice> devices_;
    QWidget* rows_ = nullptr;
    QVBoxLayout* rowColumn_ = nullptr;
    QLabel* noDevice_ = nullptr;
    QPushButton* copy_ = nullptr;
    QPushButton* send_ = nullptr;
    QLabel* error_ = nullptr;
    catalog::ObservationHandle devicesHandle_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
