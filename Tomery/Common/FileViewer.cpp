/*
 * Asks the desktop's file manager over D-Bus to show files, and opens their folders when that
 * fails. An unconnected bus falls back before reveal returns; an error reply falls back later,
 * from the watcher's signal. Either way the callback hears the outcome.
 */
#include "Tomery/Common/FileViewer.hpp"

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
    return QProcess::startDetached("xdg-open", {QString::fromStdString(folder.string())});
}

void FileViewer::reveal(const std::vector<std::filesystem::path>& files, std::function<void(bool shown)> done) {
    if (!done) done = [](bool) {};
    if (files.empty()) return done(true);
    QStringList uris;
    for (const auto& file : files)
        uris << QUrl::fromLocalFile(QString::fromStdString(file.string())).toString(QUrl::FullyEncoded);
    // Holds copies of all it uses, so a late reply still works once the FileViewer is gone.
    auto fallBack = [openFolder = openFolder_, files, done] {
        std::set<std::filesystem::path> folders;
        bool started = true;
        // Each folder opens once: /a/x, /a/y and /b/z open /a and /b. The opener stands before &&
        // so that one failure doesn't skip the rest.
        for (const auto& file : files)
            if (folders.insert(file.parent_path()).second) started = openFolder(file.parent_path()) && started;
        done(started);
    };
    if (!bus_.isConnected()) return fallBack();
    auto call = QDBusMessage::createMethodCall("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                               "org.freedesktop.FileManager1", "ShowItems");
    call << uris << QString();
    // No reply within 5000 ms counts as an error too, and opens the folders.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000), QCoreApplication::instance());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [watcher, fallBack, done] {
        if (watcher->isError()) fallBack();
        else done(true);
        watcher->deleteLater();
    });
}

}  // namespace tomery::app
