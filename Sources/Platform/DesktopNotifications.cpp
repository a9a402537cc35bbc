/*
 * Sends notices to the notification server and passes its signals on as Qt signals. The first
 * notice asks for the server's capabilities and is sent from that reply, because the body's form
 * depends on them; once they are known, notices go out directly. The server's id for a notice
 * arrives later still, through `shown`.
 */
#include "Platform/DesktopNotifications.hpp"

#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QVariantMap>

namespace tomery::platform {

DesktopNotifications::DesktopNotifications(QDBusConnection bus, QString appName, QString desktopEntry, QObject* parent)
    : QObject(parent), bus_(std::move(bus)), appName_(std::move(appName)), desktopEntry_(std::move(desktopEntry)) {
    // Both signals are forwarded for whatever id the server names, so receivers must compare it
    // with the ids they got through `shown`.
    bus_.connect(service, path, service, "ActionInvoked", this, SLOT(onActionInvoked(quint32, QString)));
    bus_.connect(service, path, service, "NotificationClosed", this, SLOT(onClosed(quint32, quint32)));
}

// With markup, "A & B" goes out as "A &amp; B"; without it, escaping would show up literally.
QString DesktopNotifications::bodyFor(const QString& text, bool serverReadsMarkup) {
    return serverReadsMarkup ? text.toHtmlEscaped() : text;
}

void DesktopNotifications::notify(const Notice& notice, std::function<void(quint32)> shown) {
    // Tests whether the answer is known, not whether it is yes.
    if (readsMarkup_) {
        send(notice, std::move(shown));
        return;
    }
    auto call = QDBusMessage::createMethodCall(service, path, service, "GetCapabilities");
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, notice, shown = std::move(shown)](QDBusPendingCallWatcher* w) mutable {
                w->deleteLater();
                const QDBusPendingReply<QStringList> reply = *w;
                // The notice is dropped and the capabilities stay unknown, so the next one asks
                // again.
                if (reply.isError()) return;
                // Several notices may be waiting on their own queries; the first answer is kept.
                if (!readsMarkup_) readsMarkup_ = reply.value().contains("body-markup");
                send(notice, std::move(shown));
            });
}

void DesktopNotifications::send(const Notice& notice, std::function<void(quint32)> shown) {
    QVariantMap hints;
    if (!desktopEntry_.isEmpty()) hints.insert("desktop-entry", desktopEntry_);
    if (!notice.category.isEmpty()) hints.insert("category", notice.category);
    auto call = QDBusMessage::createMethodCall(service, path, service, "Notify");
    // The order and exact integer types form the call's D-Bus signature. Id 0 replaces no earlier
    // notification, and -1 leaves the timeout to the server.
    call << appName_ << quint32(0) << QString() << notice.summary << bodyFor(notice.body, readsMarkup_.value_or(true))
         << notice.actions << hints << qint32(-1);
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [shown = std::move(shown)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        const QDBusPendingReply<quint32> reply = *w;
        if (!reply.isError() && shown) shown(reply.value());
    });
}

void DesktopNotifications::onActionInvoked(quint32 id, const QString& action) { emit actionInvoked(id, action); }

void DesktopNotifications::onClosed(quint32 id, quint32) { emit closed(id); }

}  // namespace tomery::platform
