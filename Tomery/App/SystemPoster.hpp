#pragma once
// Notices on the desktop's notification server. Every notice offers the click ("default"); a notice carrying read
// changes also offers "Undo" ("undo"). What a click or Undo needs is kept here by the server's notice id until the
// notice closes. GUI thread only.
#include "NotificationPoster.hpp"
#include "Platform/DesktopNotifications.hpp"

#include <QObject>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class SystemPoster final : public QObject, public NotificationPoster {
    Q_OBJECT
public:
    using Opened = std::function<void(libraryfs::NotificationPolicy::Destination, std::optional<std::string> series)>;
    using Undo = std::function<void(std::vector<catalog::ReadStateChange>)>;

    SystemPoster(platform::DesktopNotifications& server, Opened opened, Undo undo, QObject* parent = nullptr);

    void post(const libraryfs::NotificationPolicy::Post& post) override;

    // What a notice remembers for its click and its Undo.
    struct Remembered {
        std::string opens;
        std::optional<std::string> series;
        std::optional<std::string> readChanges;  // JSON
    };
    // The person answered the notice `id` with `action`.
    void respond(quint32 id, const QString& action);

private:
    platform::DesktopNotifications& server_;
    Opened opened_;
    Undo undo_;
    std::map<quint32, Remembered> remembered_;
};

}  // namespace tomery::app
