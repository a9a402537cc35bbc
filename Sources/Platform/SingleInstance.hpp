#pragma once
// One process per data directory: the process that holds the data directory's engine lock listens on the local
// socket "handover.sock" in the data directory, beside the lock, so that every launch finds it whatever its
// environment; a later launch hands its request to it and exits. Each side checks that the other is the same user
// (its peer credentials) before a byte of a request moves. A request carries the moment its sender stops waiting
// for the answer: one that arrives later (the listener was stopped, say) is dropped, never carried out. GUI thread
// only.
#include <QByteArray>
#include <QObject>
#include <QString>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <sys/types.h>

class QLocalServer;

namespace tomery::platform {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    static constexpr const char* fileName = "handover.sock";

    // What became of a request handed over.
    enum class Handover {
        none,        // nobody of this user listens on the name
        taken,       // the listener has it
        givingWay,   // the listener won't take it and is going away, for this launch to take its place
        unanswered,  // sent, but no answer came in time: the listener drops it when it gets to it
    };

    // The socket's path for a data directory.
    static QString serverName(const std::filesystem::path& dataDirectory);
    // Hands `message` to the process listening on `name` and waits up to `wait` for its answer. It is sent once.
    static Handover forward(const QString& name, const QByteArray& message,
                            std::chrono::milliseconds wait = std::chrono::seconds(5));
    // The effective user at the other end of a connected local socket.
    static std::optional<uid_t> peerUser(qintptr descriptor);

    explicit SingleInstance(QString name, QObject* parent = nullptr);
    ~SingleInstance() override;
    // Starts listening; false when a live process listens on the name (its socket is never taken over) or the
    // socket can't be made. A socket left by a process that is gone is replaced.
    bool listen();
    // Messages for which `test` holds are answered "giving way" instead of being taken: listening stops,
    // `gaveWay` is emitted (once) in place of `received`, and every later message is answered the same.
    void giveWayWhen(std::function<bool(const QByteArray&)> test) { givesWay_ = std::move(test); }

signals:
    void received(const QByteArray& message);
    void gaveWay(const QByteArray& message);

private:
    QString name_;
    class Reachable;
    QLocalServer* server_ = nullptr;
    std::unique_ptr<Reachable> reachable_;
    std::function<bool(const QByteArray&)> givesWay_;
    bool goneAway_ = false;
};

}  // namespace tomery::platform
