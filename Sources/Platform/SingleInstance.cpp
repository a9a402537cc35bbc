#include "Platform/SingleInstance.hpp"

#include <QCryptographicHash>
#include <QLocalServer>
#include <QLocalSocket>

#include <unistd.h>

namespace tomery::platform {

namespace {

constexpr qint64 messageLimit = 1 << 20;

}  // namespace

QString SingleInstance::serverName(const std::filesystem::path& dataDirectory) {
    std::error_code error;
    auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDirectory), error);
    if (error) folder = std::filesystem::absolute(dataDirectory).lexically_normal();
    auto text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex();
    return QString("tomery-%1-%2").arg(getuid()).arg(QString::fromLatin1(digest.left(24)));
}

bool SingleInstance::forward(const QString& name, const QByteArray& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    QByteArray framed = QByteArray::number(message.size()) + '\n' + message;
    socket.write(framed);
    if (!socket.waitForBytesWritten(timeoutMs)) return false;
    // The listener answers one byte once it has the whole message.
    if (!socket.waitForReadyRead(timeoutMs)) return false;
    return socket.read(1) == "1";
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

bool SingleInstance::listen() {
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(name_)) {
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(1000)) return false;  // a live process owns the name
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) return false;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                const auto buffered = socket->peek(messageLimit + 32);
                const auto newline = buffered.indexOf('\n');
                if (newline < 0) {
                    if (buffered.size() > 32) socket->abort();
                    return;
                }
                bool ok = false;
                const auto length = buffered.left(newline).toLongLong(&ok);
                if (!ok || length < 0 || length > messageLimit) {
                    socket->abort();
                    return;
                }
                if (socket->bytesAvailable() < newline + 1 + length) return;
                socket->read(newline + 1);
                const auto message = socket->read(length);
                socket->write("1");
                socket->flush();
                emit received(message);
            });
        }
    });
    return true;
}

}  // namespace tomery::platform
