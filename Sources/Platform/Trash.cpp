#include "Platform/Trash.hpp"

#include <QFile>
#include <QString>

namespace tomery::platform {

std::map<std::filesystem::path, std::filesystem::path> moveToTrash(const std::vector<std::filesystem::path>& files) {
    std::map<std::filesystem::path, std::filesystem::path> moved;
    for (const auto& file : files) {
        QString placed;
        if (QFile::moveToTrash(QString::fromStdString(file.string()), &placed))
            moved.emplace(file, std::filesystem::path(placed.toStdString()));
    }
    return moved;
}

}  // namespace tomery::platform
