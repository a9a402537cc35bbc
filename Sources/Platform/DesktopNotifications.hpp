#pragma once
// A client of the desktop's notification server ("org.freedesktop.Notifications" on the session bus). Every call
// is asynchronous, so a server in the same process (a test's) is answered too. The body is escaped when the
// server reads markup in it. GUI thread only.
#include <QDBusConnection>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace tomery::platform {

class DesktopNotifications : public QObject {
    Q_OBJECT
public:
    struct Notice {
        QString summary;
        QString body;           // plain text; escaped here when the server reads markup
        QStringList actions;    // pairs of action key and label
        QString category;       // a freedesktop category hint, or empty
    };

    static constexpr const char* service = "org.freedesktop.Notifications";
    static constexpr const char* path = "/org/freedesktop/Notifications";

    DesktopNotifications(QDBusConnection bus, QString appName, QString desktopEntry, QObject* parent = nullptr);

    // Sends the notice; `shown` gets the server's id for it (not called when the server can't be reached).
    void notify(const Notice& notice, std::function<void(quint32 id)> shown = {});

    // The body as the server should get it: escaped when it reads markup ("body-markup" among its capabilities).
    static QString bodyFor(const QString& text, bool serverReadsMarkup);

signals:
    void actionInvoked(quint32 id, const QString& action);
    void closed(quint32 id);

private slots:
    void onActionInvoked(quint32 id, const QString& action);
    void onClosed(quint32 id, quint32 reason);

private:
    void send(const Notice& notice, std::function<void(quint32)> shown);

    QDBusConnection bus_;
    QString appName_;
    QString desktopEntry_;
    std::optional<bool> readsMarkup_;  // none until the server's capabilities are known
};

}  // namespace tomery::platform
