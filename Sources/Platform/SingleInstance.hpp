#pragma once
// One process per data directory: the first listens on a local socket named after the data directory; a later
// one hands its request to it and exits. GUI thread only.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <filesystem>

class QLocalServer;

namespace tomery::platform {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // The socket name for a data directory: the same for every spelling of the same folder, different per user.
    static QString serverName(const std::filesystem::path& dataDirectory);
    // Hands `message` to the process listening on `name`; true once it has taken it.
    static bool forward(const QString& name, const QByteArray& message, int timeoutMs = 5000);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    // Starts listening; false when another live process listens on the name (a socket left by a process that
    // is gone is replaced).
    bool listen();

signals:
    void received(const QByteArray& message);

private:
    QString name_;
    QLocalServer* server_ = nullptr;
};

}  // namespace tomery::platform
