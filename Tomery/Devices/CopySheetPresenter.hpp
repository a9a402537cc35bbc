#pragma once
// Presents the Copy to Device sheet for the process's copy request (`BookFlows::copying`) over the frontmost library
// window, and clears the request when that sheet closes. A request made while no library window is open waits for
// the next window. A newer request replaces a sheet still open. Each library window also gets its remembered-devices
// counter here. When a handed-over copy comes back asking for a confirmation, the sheet opens again on those books
// with that device chosen; a failed copy request becomes a notice. GUI thread only.
#include "CopyToDeviceSheet.hpp"

#include <QObject>
#include <QPointer>

#include <optional>

namespace tomery::app {

class CopySheetPresenter final : public QObject {
    Q_OBJECT
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        BookFlows* flows = nullptr;
        DeviceMonitor* monitor = nullptr;
        std::shared_ptr<catalog::Executor> workers;
        std::shared_ptr<catalog::Executor> gui;
        std::function<QString(double)> lastSeen;
        std::function<void(std::string description)> notify;  // a failed copy request
    };

    explicit CopySheetPresenter(Setup setup, QObject* parent = nullptr);

    // A new library window: its counter, and a request that waited for a window.
    void attach(QWidget& window);
    CopyToDeviceSheet* sheet() const { return sheet_; }

signals:
    void sheetShown(CopyToDeviceSheet* sheet);

private:
    void present();

    Setup setup_;
    QPointer<CopyToDeviceSheet> sheet_;
    // The device to choose for a request that came back for a confirmation, by request id.
    std::optional<std::pair<QUuid, std::int64_t>> reopened_;
};

}  // namespace tomery::app
