#pragma once
// The library's side of every exchange with a plugged-in e-reader: Copy to Device (copied now when the device is
// mounted, else queued for it), a device's connection (recorded with its books and reading progress, its unowned
// books given to its owner, read states updated, its waiting books copied) and copying what waits for a mounted
// device. Each runs as one job that the same call starts, advances and finishes.
//
// A plain value holding shared stores and nothing else between calls: every state lives in the catalog. The calls
// block (they run the converter and write the catalog): call them on a worker, never the GUI thread; a stop request
// ends a copy run before its next book.
#include "Catalog/Records/ConnectionRecord.hpp"
#include "Catalog/Records/Device.hpp"
#include "Catalog/Records/OwnerBatch.hpp"
#include "Catalog/Records/ReadStateChange.hpp"
#include "Catalog/Settings/LibrarySettings.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"
#include "LibraryFS/Files/KindleCopier.hpp"
#include "LibraryFS/Files/MountedDevice.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::catalog {
class ReadStateStore;
}

namespace tomery::libraryfs {

class DeviceSender {
public:
    // Unmounts and ejects a volume.
    using Eject = MountedDevice::Ejector;
    // Told the device's catalog id as soon as a connection is recorded, before its books are read.
    using Recorded = std::function<void(std::int64_t deviceID)>;

    struct Parts {
        std::shared_ptr<catalog::BookStore> books;
        std::shared_ptr<catalog::JobStore> jobs;
        std::shared_ptr<catalog::SettingsStore> settings;
        std::shared_ptr<catalog::DeviceStore> devices;
        std::shared_ptr<catalog::PeopleStore> people;
        std::shared_ptr<catalog::ReadStateStore> readStates;
        DeviceFinder finder;
        std::shared_ptr<const KindleCopier> copier;  // none: books can't be copied
        Eject eject;
    };

    // The result of a copy request.
    struct Sent {
        enum class Kind { copied, queued, needsConfirmation };
        Kind kind = Kind::copied;
        // copied: one per book the copy loop processed, in request order; none where the copy failed.
        std::vector<std::optional<KindleCopier::Outcome>> outcomes;
        // queued: the ids the queue took; needsConfirmation: the books owned by others, in request order.
        std::vector<std::int64_t> books;

        static Sent copied(std::vector<std::optional<KindleCopier::Outcome>> outcomes) {
            return {Kind::copied, std::move(outcomes), {}};
        }
        static Sent queued(std::vector<std::int64_t> books) { return {Kind::queued, {}, std::move(books)}; }
        static Sent needsConfirmation(std::vector<std::int64_t> othersBooks) {
            return {Kind::needsConfirmation, {}, std::move(othersBooks)};
        }
        bool operator==(const Sent&) const = default;
    };

    // One book's result in a copy run; `failure` is present exactly when `outcome` is not.
    struct Copied {
        std::string title;
        std::optional<KindleCopier::Outcome> outcome;
        std::optional<std::string> failure;
        bool deviceFull = false;  // the failure: no room left on the device
        bool operator==(const Copied&) const = default;
    };

    // What one connection of a device found and did.
    struct Connection {
        catalog::Device device;
        bool isNew = false;
        std::int64_t books = 0;
        std::int64_t notInTomery = 0;
        std::int64_t progressed = 0;
        std::optional<catalog::OwnerBatch> assigned;
        std::int64_t copied = 0;
        std::int64_t failedCopies = 0;
        std::int64_t held = 0;
        std::vector<catalog::ReadStateChange> readChanges;
        // Each waiting book whose copy failed and why: "“Title”: the Kindle is full".
        std::vector<std::string> copyFailures;

        // The read-state changes that left a book read, in order.
        std::vector<catalog::ReadStateChange> markedRead() const;
        // One line for the connection's job: "Kindle: progress for 1 book, copied 1 waiting book.".
        std::string summary() const;
        bool operator==(const Connection&) const = default;
    };

    explicit DeviceSender(Parts parts) : parts_(std::move(parts)) {}
    const Parts& parts() const { return parts_; }

    // Copy to Device: books owned by others need `confirmed`; a mounted device (same serial, books folder there)
    // gets them now under a job of its own, else they wait in its queue. Fails with the device store's error when
    // the device is unknown or the catalog can't be read or written; once copying began it never fails.
    std::expected<Sent, catalog::DeviceStore::Error> copyToDevice(const std::vector<std::int64_t>& books,
                                                                  std::int64_t device,
                                                                  const std::optional<MountedDevice>& mounted,
                                                                  bool confirmed, std::stop_token stop = {}) const;
    // A recognised e-reader was mounted. None when the connection couldn't even be recorded.
    std::optional<Connection> deviceConnected(const MountedDevice& mounted, const Recorded& recorded,
                                              std::stop_token stop = {}) const;
    // Copies the books waiting for `device` onto `mounted`; how many were copied.
    std::int64_t copyWaiting(const MountedDevice& mounted, std::int64_t device, std::stop_token stop = {}) const;

    // The copier's options from the settings `deviceWriteDetails` and `deviceFileName`.
    static KindleCopier::Options copyOptions(const catalog::LibrarySettings& settings);
    // "Copying 3 books to Kindle", "Copying 1 book to Kindle".
    static std::string copyJobTitle(std::int64_t count, const std::string& deviceName);
    // The detail of a finished copy job: with the title of a one-book job "“Title” is on Kindle" (or "was already
    // on"), else "Copied 2 books to Kindle, 1 already there"; books that failed add ", 1 couldn’t be copied".
    static std::string copySummary(std::int64_t copied, std::int64_t alreadyThere, const std::string& deviceName,
                                   const std::optional<std::string>& title, std::int64_t failed = 0);

private:
    struct QueueCounts {
        std::int64_t copied = 0;
        std::int64_t failed = 0;
        std::int64_t held = 0;
        std::vector<std::string> failures;  // as Connection::copyFailures
        bool deviceFull = false;
    };

    std::vector<std::optional<KindleCopier::Outcome>> copyNow(const std::vector<std::int64_t>& books,
                                                              const MountedDevice& mounted,
                                                              const catalog::Device& device,
                                                              std::stop_token stop) const;
    std::vector<Copied> copyBooks(const std::vector<std::int64_t>& books, const MountedDevice& mounted,
                                  const catalog::Device& device, std::int64_t job, std::int64_t progressBase,
                                  std::stop_token stop) const;
    QueueCounts copyQueued(const MountedDevice& mounted, const catalog::Device& device, std::int64_t job,
                           std::int64_t progressBase, std::stop_token stop) const;
    void ejectIfAsked(const MountedDevice& mounted) const;

    Parts parts_;
};

}  // namespace tomery::libraryfs
