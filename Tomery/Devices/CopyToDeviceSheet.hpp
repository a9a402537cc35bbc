#pragma once
// The sheet Copy to Device… opens over a library window: the person picks a remembered e-reader, and the books are
// copied at once when it is plugged in, or queued for its next connection. Books that belong to people other than
// the device's owner are copied only after a confirmation, which can also share them with the owner.
//
// The device and book lists are observed queries; which devices are plugged in comes from the device monitor. The
// ownership checks run off the GUI thread and a newer choice drops an older check's answer. The sheet never waits
// for a copy: it closes as it hands the copy over, and the copy runs on the engine's task group without it. When
// that copy comes back asking for a confirmation (ownership changed meanwhile) `reopen` brings the sheet back on
// those books with the device chosen; when it fails `failed` gets the store's description. GUI thread only.
#include "CopySheetTexts.hpp"

#include "Tomery/Books/BookFlows.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"

#include <QDialog>
#include <QPointer>

#include <functional>
#include <memory>
#include <string>

class QAbstractButton;
class QCheckBox;
class QDialogButtonBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace tomery::catalog {
class Executor;
}
namespace tomery::libraryfs {
class Engine;
}

namespace tomery::app {

class DeviceMonitor;
class ViewQueries;

class CopyToDeviceSheet final : public QDialog {
    Q_OBJECT
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;  // none: nothing is checked or copied
        std::shared_ptr<ViewQueries> queries;
        DeviceMonitor* monitor = nullptr;
        std::shared_ptr<catalog::Executor> workers;  // the ownership checks
        std::shared_ptr<catalog::Executor> gui;
        std::function<double()> now;                  // seconds since 1970, for an owner batch
        std::function<QString(double)> lastSeen;      // a device's last connection; none: shortRelativeDateTime
        std::function<void(std::vector<std::int64_t> books, std::int64_t device)> reopen;
        std::function<void(std::string description)> failed;
    };

    // `picked`: a device already chosen (as by hand), as when a copy comes back for a confirmation.
    CopyToDeviceSheet(CopySelection selection, Setup setup, QWidget* parent,
                      std::optional<std::int64_t> picked = std::nullopt);
    ~CopyToDeviceSheet() override;

    const CopySelection& selection() const { return selection_; }
    const CopySheetState& state() const { return state_; }
    bool isConfirming() const { return confirming_; }
    bool booksLoaded() const { return booksLoaded_; }
    bool devicesLoaded() const { return devicesLoaded_; }
    bool isChecking() const { return checking_ > 0; }

    // A device row clicked.
    void pick(std::int64_t device);
    // The main button: checks ownership again, then confirms or copies.
    void startCopy();
    // Hands the copy over and closes the sheet.
    void copy(std::vector<std::int64_t> books, bool confirmed, bool alsoShare);

    QLabel* titleLabel() const { return title_; }
    QLabel* hintLabel() const { return hint_; }
    QPushButton* mainButton() const { return main_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* okButton() const { return ok_; }
    QCheckBox* shareToggle() const { return share_; }
    QPushButton* copyOnlyButton() const { return copyOnly_; }
    QPushButton* copyAnywayButton() const { return copyAnyway_; }
    // The device rows in list order (checked: the chosen one).
    std::vector<QAbstractButton*> rows() const;

signals:
    void changed();

private:
    void loadBooks();
    void followDevices();
    void devicesArrived(std::vector<catalog::DeviceSummary> devices);
    void preselect();
    void checkOwners();
    void rebuild();
    void buildChoosing();
    void buildConfirming(const catalog::DeviceSummary& device);
    void clearContent();

    CopySelection selection_;
    Setup setup_;
    CopySheetState state_;
    std::vector<std::int64_t> deviceIDs_;  // the list order step B last saw
    bool choseByHand_ = false;
    bool confirming_ = false;
    bool alsoShare_ = false;
    bool booksLoaded_ = false;
    bool devicesLoaded_ = false;
    int checking_ = 0;
    std::uint64_t ownerCheck_ = 0;  // the newest check; older answers are dropped
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    catalog::ObservationHandle books_;
    catalog::ObservationHandle devices_;

    QVBoxLayout* content_;
    QLabel* title_ = nullptr;
    QLabel* hint_ = nullptr;
    QPushButton* main_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* ok_ = nullptr;
    QCheckBox* share_ = nullptr;
    QPushButton* copyOnly_ = nullptr;
    QPushButton* copyAnyway_ = nullptr;
    std::vector<QAbstractButton*> rows_;
};

}  // namespace tomery::app
