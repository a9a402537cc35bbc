#include "Platform/SingleInstance.hpp"

#include <QCryptographicHash>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace tomery::platform {

namespace {

constexpr qint64 messageLimit = 1 << 20;

bool isPrivateFolder(const char* folder) {
    struct stat st {};
    return folder && *folder == '/' && ::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

}  // namespace

std::filesystem::path SingleInstance::socketFolder(const std::filesystem::path& dataDirectory) {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); isPrivateFolder(runtime)) return runtime;
    return dataDirectory;
}

QString SingleInstance::serverName(const std::filesystem::path& dataDirectory) {
    std::error_code error;
    auto folder = std::filesystem::weakly_canonical(std::filesystem::absolute(dataDirectory), error);
    if (error) folder = std::filesystem::absolute(dataDirectory).lexically_normal();
    auto text = folder.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    const auto digest = QCryptographicHash::hash(QByteArray::fromStdString(text), QCryptographicHash::Sha256).toHex();
    const auto socket = socketFolder(folder) / ("tomery-" + digest.left(24).toStdString() + ".sock");
    return QFile::decodeName(QByteArray::fromStdString(socket.string()));
}

std::optional<uid_t> SingleInstance::peerUser(qintptr descriptor) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (descriptor < 0 || ::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
        size != sizeof peer)
        return std::nullopt;
    return peer.uid;
}

bool SingleInstance::forward(const QString& name, const QByteArray& message, int timeoutMs) {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (!socket.waitForConnected(timeoutMs)) return false;
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) return false;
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
    // Bound straight at the path: a name that is taken stays taken (the private folder keeps others out).
    server_->setSocketOptions(QLocalServer::NoOptions);
    if (!server_->listen(name_)) {
        if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
        QLocalSocket probe;
        probe.connectToServer(name_);
        if (probe.waitForConnected(1000)) return false;  // a live process owns the name
        QLocalServer::removeServer(name_);
        if (!server_->listen(name_)) return false;
    }
    ::chmod(QFile::encodeName(server_->fullServerName()).constData(), 0600);
    connect(server_, &QLocalServer::newConnection, this, [this] {
        while (auto* socket = server_->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (peerUser(socket->socketDescriptor()) != ::geteuid()) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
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
