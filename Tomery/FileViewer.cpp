/*
 * Asks the desktop's file manager over D-Bus to show files, and opens their folders instead when
 * the bus is not connected or the call fails.
 */
#include "FileViewer.hpp"

#include <QCoreApplication>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QProcess>
#include <QUrl>

#include <set>

namespace tomery::app {

FileViewer::FileViewer(QDBusConnection bus, OpenFolder openFolder)
    : bus_(std::move(bus)), openFolder_(openFolder ? std::move(openFolder) : OpenFolder(&FileViewer::xdgOpen)) {}

bool FileViewer::xdgOpen(const std::filesystem::path& folder) {
    // True means that xdg-open was started, not that a folder opened.
    return QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())});
}

void FileViewer::reveal(const std::vector<std::filesystem::path>& files) {
    if (files.empty()) return;
    QStringList uris;
    for (const auto& file : files)
        uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    // Copies the files and the opener, since it may run after reveal() has returned. For /a/x,
    // /a/y and /b/z it opens /a and /b once each.
    auto fallBack = [openFolder = openFolder_, files] {
        std::set<std::filesystem::path> folders;
        for (const auto& file : files)
            if (folders.insert(file.parent_path()).second) openFolder(file.parent_path());
    };
    if (!bus_.isConnected()) return fallBack();
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << uris << QString();
    // The application owns the watcher, so the reply doesn't depend on this object. No reply
    // within 5000 ms is an error and falls back.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, fallBack] {
        if (watcher->isError()) fallBack();
        watcher->deleteLater();
    });
}

}  // namespace tomery::app
