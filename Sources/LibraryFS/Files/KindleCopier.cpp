/*
 * Gives copy errors their text for the user and finds the converter program from the path of the
 * running one. An Error of the failure kind passes on its Failure's text, and installedConverter
 * hands the program's own path to converterFor, which looks at the disk.
 */
#include "LibraryFS/Files/KindleCopier.hpp"

namespace tomery::libraryfs {

std::string KindleCopier::Failure::description() const {
    switch (kind) {
    case Kind::conversionFailed: return "couldn't convert the book (" + detail + ")";
    case Kind::fileMissing: return "the book's file is missing";
    case Kind::deviceGone: return "the Kindle was disconnected";
    case Kind::noConverter: return "Tomery's book converter is missing, so reinstall Tomery";
    case Kind::notEnoughSpace: return "the Kindle is full";
    case Kind::readOnly: return "the Kindle is read-only";
    }
    return "the book couldn't be copied";
}

std::string KindleCopier::Error::description() const {
    switch (kind) {
    case Kind::failure: return failure.description();
    case Kind::fileSystem: return code.message();
    case Kind::cancelled: return "cancelled";
    }
    return {};
}

std::optional<std::filesystem::path> KindleCopier::installedConverter() {
    std::error_code error;
    // On Linux this link names the running program's file, whatever folder it was started from.
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    return converterFor(self);
}

// For "/opt/t/bin/app" this tries "/opt/t/libexec/tomery/flintmoor" first and
// "/opt/t/bin/flintmoor" second. A candidate that can't be checked counts as missing.
std::optional<std::filesystem::path> KindleCopier::converterFor(const std::filesystem::path& program) {
    std::error_code error;
    const auto folder = program.parent_path();
    for (const auto& candidate : {folder.parent_path() / "libexec" / "tomery" / "flintmoor", folder / "flintmoor"})
        if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    return std::nullopt;
}

}  // namespace tomery::libraryfs
