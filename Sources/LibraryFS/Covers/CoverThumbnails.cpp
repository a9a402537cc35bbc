#include "LibraryFS/Covers/CoverThumbnails.hpp"

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "Metadata/SafeWrite.hpp"

namespace tomery::libraryfs {

namespace fs = std::filesystem;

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
    if (auto failed = metadata::SafeWrite::replace(fileFor(bookID), *jpeg)) return std::unexpected(Error{failed});
    return true;
}

}  // namespace tomery::libraryfs
