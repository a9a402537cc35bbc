/*
 * Sends notices to the desktop's notification server and turns the answers into two callbacks.
 * post puts together what an answer will need and stores it under the id the server gives back.
 * respond looks it up by that id when an action arrives, and the server's closed signal drops it.
 */
#include "SystemPoster.hpp"

#include <QPointer>

namespace tomery::app {

using libraryfs::NotificationPolicy;

SystemPoster::SystemPoster(platform::DesktopNotifications& server, Opened opened, Undo undo, QObject* parent)
    : QObject(parent), server_(server), opened_(std::move(opened)), undo_(std::move(undo)) {
    connect(&server_, &platform::DesktopNotifications::actionInvoked, this, &SystemPoster::respond);
    connect(&server_, &platform::DesktopNotifications::closed, this, [this](quint32 id) { remembered_.erase(id); });
}

void SystemPoster::post(const NotificationPolicy::Post& post) {
    Remembered remembered{std::string(rawValue(NotificationPolicy::destination(post.kind))), post.series, {}};
    platform::DesktopNotifications::Notice notice;
    notice.summary = post.series ? QString::fromStdString(*post.series) : QStringLiteral("Tomery");
    notice.body = QString::fromStdString(post.text);
    notice.actions = {QStringLiteral("default"), QStringLiteral("Open")};
    // Without encoded changes the notice gets no Undo button, and respond ignores an "undo" for
    // it.
    if (auto changes = NotificationPolicy::encodeReadChanges(post.readChanges)) {
        remembered.readChanges = std::move(changes);
        notice.actions << QStringLiteral("undo") << QStringLiteral("Undo");
    }
    notice.category = post.kind == NotificationPolicy::Kind::importing ? QStringLiteral("transfer.complete") : QString();
    // The server may answer after this poster is gone.
    server_.notify(notice, [self = QPointer<SystemPoster>(this), remembered = std::move(remembered)](quint32 id) {
        if (self) self->remembered_[id] = remembered;
    });
}

void SystemPoster::respond(quint32 id, const QString& action) {
    const auto found = remembered_.find(id);
    if (found == remembered_.end()) return;
    // A copy, so the callbacks can work on even if the notice closes meanwhile and its entry is
    // erased.
    const auto remembered = found->second;
    if (action == QLatin1String("undo")) {
        if (remembered.readChanges && undo_) undo_(NotificationPolicy::decodeReadChanges(*remembered.readChanges));
        return;
    }
    // Any action but "undo" counts as the click; a destination that can't be read back opens the
    // library.
    const auto destination =
        libraryfs::destinationFromRaw(remembered.opens).value_or(NotificationPolicy::Destination::library);
    if (opened_) opened_(destination, remembered.series);
}

}  // namespace tomery::app
