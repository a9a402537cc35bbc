#include "Platform/SingleInstance.hpp"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>

#include <algorithm>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

namespace tomery::platform {

namespace {

constexpr qint64 messageLimit = 1 << 20;
// How much longer than its deadline a sender waits for the answer, so that a request taken just before the
// deadline is never one the sender thinks lost.
constexpr std::chrono::milliseconds answerGrace{1000};
constexpr char takenAnswer = '1';
constexpr char givingWayAnswer = '2';

// The clock both ends read: the same for every process of the machine, and running through a suspend.
qint64 machineMilliseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<qint64>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

int left(qint64 until) { return static_cast<int>(std::max<qint64>(0, until - machineMilliseconds())); }

}  // namespace

// The name to give the socket calls: the path itself, or, for a path longer than a socket address holds, the same
// file reached through a descriptor of its folder, open while the name is in use.
class SingleInstance::Reachable {
public:
    explicit Reachable(const QString& name) : name_(name) {
        const auto bytes = QFile::encodeName(name);
        if (static_cast<std::size_t>(bytes.size()) < sizeof(sockaddr_un::sun_path)) return;
        const std::filesystem::path path = bytes.toStdString();
        folder_ = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (folder_ >= 0)
            name_ = QString("/proc/self/fd/%1/").arg(folder_) + QFile::decodeName(path.filename().c_str());
    }
    ~Reachable() {
        if (folder_ >= 0) ::close(folder_);
    }
    Reachable(const Reachable&) = delete;
    Reachable& operator=(const Reachable&) = delete;
    const QString& name() const { return name_; }

private:
    QString name_;
    int folder_ = -1;
};

QString SingleInstance::serverName(const std::filesystem::path& dataDirectory) {
    const auto socket = std::filesystem::absolute(dataDirectory).lexically_normal() / fileName;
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

SingleInstance::Handover SingleInstance::forward(const QString& name, const QByteArray& message,
                                                 std::chrono::milliseconds wait) {
    const qint64 deadline = machineMilliseconds() + wait.count();
    const Reachable reachable(name);
    QLocalSocket socket;
    socket.connectToServer(reachable.name());
    if (!socket.waitForConnected(left(deadline))) return Handover::none;
    if (peerUser(socket.socketDescriptor()) != ::geteuid()) return Handover::none;
    // "<length> <deadline>\n" and the message: the listener drops it once the deadline has passed.
    socket.write(QByteArray::number(message.size()) + ' ' + QByteArray::number(deadline) + '\n' + message);
    if (!socket.waitForBytesWritten(left(deadline))) return Handover::unanswered;
    // The listener answers one byte once it has the whole message.
    if (!socket.waitForReadyRead(left(deadline + answerGrace.count()))) return Handover::unanswered;
    const auto answer = socket.read(1);
    if (answer == QByteArray(1, takenAnswer)) return Handover::taken;
    if (answer == QByteArray(1, givingWayAnswer)) return Handover::givingWay;
    return Handover::unanswered;
}

SingleInstance::SingleInstance(QString name, QObject* parent) : QObject(parent), name_(std::move(name)) {}

SingleInstance::~SingleInstance() {
    // The socket goes while its name still reaches it.
    delete server_;
}

bool SingleInstance::listen() {
    reachable_ = std::make_unique<Reachable>(name_);
    const auto& name = reachable_->name();
    server_ = new QLocalServer(this);
    // Bound straight at the path: a name that is taken stays taken (the data directory is the user's own).
    server_->setSocketOptions(QLocalServer::NoOptions);
    if (!server_->listen(name)) {
        if (server_->serverError() != QAbstractSocket::AddressInUseError) return false;
        QLocalSocket probe;
        probe.connectToServer(name);
        if (probe.waitForConnected(1000)) return false;  // a live process owns the name
        QLocalServer::removeServer(name);
        if (!server_->listen(name)) return false;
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
                const auto buffered = socket->peek(messageLimit + 64);
                const auto newline = buffered.indexOf('\n');
                if (newline < 0) {
                    if (buffered.size() > 64) socket->abort();
                    return;
                }
                const auto header = buffered.left(newline).split(' ');
                bool lengthRead = false, deadlineRead = false;
                const auto length = header.value(0).toLongLong(&lengthRead);
                const auto deadline = header.value(1).toLongLong(&deadlineRead);
                if (header.size() != 2 || !lengthRead || !deadlineRead || length < 0 || length > messageLimit) {
                    socket->abort();
                    return;
                }
                if (socket->bytesAvailable() < newline + 1 + length) return;
                socket->read(newline + 1);
                const auto message = socket->read(length);
                // Its sender has given up on it (this process was stopped, say).
                if (machineMilliseconds() > deadline) {
                    socket->abort();
                    return;
                }
                const bool givingWay = goneAway_ || (givesWay_ && givesWay_(message));
                socket->write(QByteArray(1, givingWay ? givingWayAnswer : takenAnswer));
                socket->flush();
                if (!givingWay) {
                    emit received(message);
                    return;
                }
                if (std::exchange(goneAway_, true)) return;
                server_->close();
                emit gaveWay(message);
            });
        }
    });
    return true;
}

}  // namespace tomery::platform
