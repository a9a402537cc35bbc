#include "Platform/Trash.hpp"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QString>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

namespace tomery::platform {

namespace {

// Makes each missing folder on the way to `path`, mode 0700 whatever the umask; folders already there stay as they
// are.
std::expected<void, std::string> makeFolders(const std::filesystem::path& path) {
    std::filesystem::path built;
    for (const auto& part : path) {
        built /= part;
        struct stat info {};
        if (::stat(built.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode)) return std::unexpected(built.string() + " is not a folder");
            continue;
        }
        if (errno != ENOENT || (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST))
            return std::unexpected("can't make " + built.string() + ": " + std::strerror(errno));
        ::chmod(built.c_str(), 0700);
    }
    return {};
}

}  // namespace

std::expected<std::filesystem::path, std::string> homeTrash() {
    const QString data = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (data.isEmpty() || !QDir::isAbsolutePath(data))
        return std::unexpected(std::string("there is no data folder to keep the Trash in ($XDG_DATA_HOME or $HOME)"));
    const std::filesystem::path trash = std::filesystem::path(data.toStdString()) / "Trash";
    for (const auto* folder : {"files", "info"})
        if (auto made = makeFolders(trash / folder); !made) return std::unexpected(made.error());
    return trash;
}

std::map<std::filesystem::path, std::filesystem::path> moveToTrash(const std::vector<std::filesystem::path>& files) {
    std::map<std::filesystem::path, std::filesystem::path> moved;
    if (files.empty()) return moved;
    // Qt falls back to the home Trash, and to the working folder when that can't be made: the home Trash is made
    // first, and without one nothing moves.
    const auto trash = homeTrash();
    if (!trash) {
        std::fprintf(stderr, "Tomery can't move files to the Trash: %s\n", trash.error().c_str());
        return moved;
    }
    for (const auto& file : files) {
        QString placed;
        if (QFile::moveToTrash(QString::fromStdString(file.string()), &placed) && QDir::isAbsolutePath(placed))
            moved.emplace(file, std::filesystem::path(placed.toStdString()));
    }
    return moved;
}

}  // namespace tomery::platform
