#pragma once
// One process per data directory: the process that holds the data directory's engine lock listens on a local
// socket named after the data directory; a later one hands its request to it and exits. The socket lives in
// $XDG_RUNTIME_DIR when that is a folder only the user can enter (else in the data directory, made 0700), and each
// side checks that the other is the same user (its peer credentials) before a byte of a request moves. GUI thread
// only.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <filesystem>
#include <optional>

#include <sys/types.h>

class QLocalServer;

namespace tomery::platform {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The folder of the hand-over socket: $XDG_RUNTIME_DIR when it is a folder of this user's with no access for
    // anyone else, else the data directory.
    static std::filesystem::path socketFolder(const std::filesystem::path& dataDirectory);
    // The socket's path for a data directory: the same for every spelling of the same folder.
    static QString serverName(const std::filesystem::path& dataDirectory);
    // Hands `message` to the process listening on `name`; true once it has taken it. Nothing is sent to a listener
    // of another user.
    static bool forward(const QString& name, const QByteArray& message, int timeoutMs = 5000);
    // The effective user at the other end of a connected local socket.
    static std::optional<uid_t> peerUser(qintptr descriptor);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    // Starts listening; false when a live process listens on the name (its socket is never taken over) or the
    // socket can't be made. A socket left by a process that is gone is replaced.
    bool listen();

signals:
    void received(const QByteArray& message);

private:
    QString name_;
    QLocalServer* server_ = nullptr;
};

}  // namespace tomery::platform
