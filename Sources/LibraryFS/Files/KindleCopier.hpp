#pragma once
// What the device sender asks of the Kindle copier, and the values it trades in: put one book file onto a mounted
// Kindle, converted or with the library's details written in as the options say, and answer where it went. The
// copier itself (running the converter program) lives in Sources/Devices and comes in through Engine::Setup.
#include "LibraryFS/Files/MountedDevice.hpp"
#include "Metadata/BookMetadata.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>

namespace tomery::libraryfs {

class KindleCopier {
public:
    // How the file on the device is named: "title - authors", or the title alone.
    enum class NameStyle { titleAuthor, title };

    struct Options {
        bool writeDetails = true;  // the library's details (and an EPUB's cover) go into the copy
        NameStyle naming = NameStyle::titleAuthor;
        bool operator==(const Options&) const = default;
    };

    // A copy that went through; `location` is the book's file on the device.
    struct Outcome {
        enum class Kind {
            copied,                 // written, with the details when they were asked for and could go in
            copiedWithFileDetails,  // written, but with the details the file already had
            alreadyThere,           // a file of that name was on the device; nothing was written
        };
        Kind kind = Kind::copied;
        std::filesystem::path location;
        bool operator==(const Outcome&) const = default;
    };

    // The copier's own refusals, each with the text shown to the user.
    struct Failure {
        enum class Kind { conversionFailed, fileMissing, deviceGone, noConverter, notEnoughSpace, readOnly };
        Kind kind = Kind::fileMissing;
        std::string detail;  // conversionFailed: the converter's last log line, or "exit <status>"

        static Failure conversionFailed(std::string detail) { return {Kind::conversionFailed, std::move(detail)}; }
        static Failure fileMissing() { return {Kind::fileMissing, {}}; }
        static Failure deviceGone() { return {Kind::deviceGone, {}}; }
        static Failure noConverter() { return {Kind::noConverter, {}}; }
        static Failure notEnoughSpace() { return {Kind::notEnoughSpace, {}}; }
        static Failure readOnly() { return {Kind::readOnly, {}}; }

        std::string description() const;
        bool operator==(const Failure&) const = default;
    };

    // Why a copy didn't happen: a refusal of the copier, a file-system error as it came, or a stop request.
    struct Error {
        enum class Kind { failure, fileSystem, cancelled };
        Kind kind = Kind::failure;
        Failure failure;
        std::error_code code;

        Error(Failure failure) : kind(Kind::failure), failure(std::move(failure)) {}  // NOLINT: a refusal converts
        Error(std::error_code code) : kind(Kind::fileSystem), code(code) {}          // NOLINT
        static Error cancelled() {
            Error error{std::error_code{}};
            error.kind = Kind::cancelled;
            return error;
        }

        // The failure's text, the system's text of the error, or "cancelled".
        std::string description() const;
        bool operator==(const Error&) const = default;
    };

    virtual ~KindleCopier() = default;

    // Puts `file` into the device's books folder. `cover` (image bytes) is used only when an EPUB's details are
    // written. Blocking; a stop request ends a conversion and the copy before its transfer.
    virtual std::expected<Outcome, Error> copy(const std::filesystem::path& file,
                                               const metadata::BookMetadata& details,
                                               const std::optional<std::string>& cover, const MountedDevice& device,
                                               const Options& options, std::stop_token stop = {}) const = 0;

    // Removes what copies cut short (a pulled device, a killed app) left in the device's books folder; answers how
    // many items went. A copier that leaves nothing behind has nothing to do.
    virtual std::size_t removeLeftovers(const MountedDevice&) const { return 0; }

    // The converter installed beside the running program ("libexec/tomery/flintmoor" under the install prefix,
    // or "flintmoor" in the same folder, where the build puts it too); none when it is missing.
    static std::optional<std::filesystem::path> installedConverter();
    // The same lookup for the program at `program`.
    static std::optional<std::filesystem::path> converterFor(const std::filesystem::path& program);
};

}  // namespace tomery::libraryfs
