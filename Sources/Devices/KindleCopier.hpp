#pragma once
// Puts one book file onto a mounted Kindle. AZW3, AZW, MOBI, PDF, text and KFX files go as they are (AZW3, AZW and
// MOBI first given the library's details by the converter's "rewrite-metadata" when details are wanted); anything
// else is taken for an EPUB, given the details with the EPUB tagger and converted to MOBI by the converter's
// "build". The file is written under a hidden partial name in the books folder and moved to its name last, with a
// move that never replaces: a copy that fails or finds the name taken leaves no file under the book's name.
//
// A copy that rewrites or converts works in a private folder "TomeryKindle-<UUID>" in the temporary folder (mode
// 0700, locked while in use), removed on every path; the folders of copies that were cut off go at the next start
// (removeAbandonedWorkFolders), and their partial files on the device when it is next seen (removeLeftovers). Book details reach the converter only as joined option values ("--title=<value>"), so no detail can read as
// an option; paths are made absolute. Holds no state: copies may run at the same time.
#include "LibraryFS/Files/KindleCopier.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace tomery::devices {

class KindleCopier final : public libraryfs::KindleCopier {
public:
    // The bytes free for writing on the volume holding a folder; 0 when the volume doesn't tell.
    using FreeSpace = std::function<std::expected<std::uintmax_t, std::error_code>(const std::filesystem::path&)>;

    // The longest name a book gets on the device, in user-perceived characters before the extension.
    static constexpr std::uint64_t maxNameLength = 120;
    // The longest detail a failed conversion reports, in user-perceived characters.
    static constexpr std::uint64_t maxDetailLength = 120;

    explicit KindleCopier(std::optional<std::filesystem::path> converter, FreeSpace freeSpace = volumeFreeSpace);

    const std::optional<std::filesystem::path>& converter() const { return converter_; }

    std::expected<Outcome, Error> copy(const std::filesystem::path& file, const metadata::BookMetadata& details,
                                       const std::optional<std::string>& cover,
                                       const libraryfs::MountedDevice& device, const Options& options,
                                       std::stop_token stop = {}) const override;

    // The book's file name on the device: "title - authors" (the title alone when asked, or without authors),
    // path and control characters as spaces, white space collapsed, cut to 120 characters, periods and spaces
    // trimmed from the ends, "Book" when nothing is left; then "." and the extension.
    static std::string fileName(std::string_view title, std::string_view authors, std::string_view extension,
                                bool titleOnly);
    // The same name for a source file's extension: kept (lower-cased) when the file is copied as it is, else "mobi".
    static std::string fileNameForSource(std::string_view title, std::string_view authors,
                                         std::string_view sourceExtension, bool titleOnly);

    // Removes the hidden ".<UUID>.partial" files of copies cut short from the device's books folder, except those
    // this process is writing now.
    std::size_t removeLeftovers(const libraryfs::MountedDevice& device) const override;
    // Removes the work folders in `temporaryFolder` that copies cut off (a killed app) left: this user's
    // "TomeryKindle-<UUID>" folders whose lock nobody holds. Answers how many went.
    static std::size_t removeAbandonedWorkFolders(const std::filesystem::path& temporaryFolder);

    // statvfs: the blocks free to unprivileged users.
    static std::expected<std::uintmax_t, std::error_code> volumeFreeSpace(const std::filesystem::path& folder);

private:
    std::optional<std::filesystem::path> rewriteDetails(const std::filesystem::path& file,
                                                        const metadata::BookMetadata& details,
                                                        const std::filesystem::path& workFolder,
                                                        std::stop_token stop) const;
    std::expected<std::filesystem::path, Error> convert(const std::filesystem::path& epub,
                                                        const std::filesystem::path& workFolder,
                                                        std::stop_token stop) const;

    std::optional<std::filesystem::path> converter_;
    FreeSpace freeSpace_;
};

}  // namespace tomery::devices
