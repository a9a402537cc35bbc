#include "LibraryFS/Covers/CoverThumbnails.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "LibraryFS/Covers/CoverDecoding.hpp"

namespace tomery::libraryfs {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// Writes the bytes to a fresh temporary file in the folder and renames it over `target`.
std::error_code replaceFile(const fs::path& target, std::string_view bytes) {
    std::string temporary = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return lastError();
    std::error_code error;
    for (std::string_view rest = bytes; !rest.empty() && !error;) {
        const ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) error = lastError();
        else rest.remove_prefix(static_cast<std::size_t>(written));
    }
    if (!error && fchmod(fd, 0644) != 0) error = lastError();
    if (!error && fsync(fd) != 0) error = lastError();
    if (::close(fd) != 0 && !error) error = lastError();
    if (!error && std::rename(temporary.c_str(), target.c_str()) != 0) error = lastError();
    if (error) ::unlink(temporary.c_str());
    return error;
}

}  // namespace

std::string CoverThumbnails::Error::message() const {
    return "The cover thumbnail can't be written: " + code.message() + ".";
}

fs::path CoverThumbnails::fileFor(std::int64_t bookID) const {
    return directory_ / (std::to_string(bookID) + ".jpg");
}

std::expected<bool, CoverThumbnails::Error> CoverThumbnails::write(std::string_view image,
                                                                   std::int64_t bookID) const {
    const auto jpeg = cover::jpegThumbnail(image, maxPixelSize, jpegQuality);
    if (!jpeg) return false;
    std::error_code error;
    fs::create_directories(directory_, error);
    if (error) return std::unexpected(Error{error});
    if (auto failed = replaceFile(fileFor(bookID), *jpeg)) return std::unexpected(Error{failed});
    return true;
}

}  // namespace tomery::libraryfs
