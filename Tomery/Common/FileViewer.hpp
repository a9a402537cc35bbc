#pragma once
// Show in Folder on the desktop: the files shown selected by the file manager through
// org.freedesktop.FileManager1.ShowItems on the session bus; when no file manager answers, each file's folder is
// opened with xdg-open (files and folders go as arguments, never through a shell). GUI thread only.
#include <QDBusConnection>

#include <filesystem>
#include <functional>
#include <vector>

namespace tomery::app {

class FileViewer {
public:
    // Opens a folder when the file manager can't be asked; by default xdg-open. Answers whether it started.
    using OpenFolder = std::function<bool(const std::filesystem::path& folder)>;

    explicit FileViewer(QDBusConnection bus = QDBusConnection::sessionBus(), OpenFolder openFolder = {});

    // Returns at once; the file manager is asked in the background. `done`, when given, hears whether the files
    // were shown: the file manager answered, or every folder's opener started.
    void reveal(const std::vector<std::filesystem::path>& files, std::function<void(bool shown)> done = {});

    static bool xdgOpen(const std::filesystem::path& folder);

private:
    QDBusConnection bus_;
    OpenFolder openFolder_;
};

}  // namespace tomery::app
