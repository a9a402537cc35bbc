#pragma once
// "Check for Updates…": whether this launch may check at all (a person's launch, or any launch given a feed, and
// in either case only with a feed to read), the check itself, which reads the update feed on a worker and says
// whether a newer version exists, and the checks that run by themselves on a schedule. Nothing is downloaded or
// installed. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"
#include "Platform/UpdateFeed.hpp"

#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

#include <optional>
#include <string>
#include <thread>

namespace tomery::app {

class Updater : public QObject {
    Q_OBJECT
public:
    struct Result {
        enum class Kind { newer, upToDate, failed };
        Kind kind = Kind::failed;
        std::string version;  // the feed's version
        std::string page;     // where to read about it; may be empty
        std::string message;  // why the check failed
        bool scheduled = false;  // a check the schedule started, not the person
    };

    // `bundledFeed` is the feed this build was configured with (may be empty). A feed given at launch is taken
    // only when it is https, or http on this machine.
    Updater(const LaunchOptions& options, std::string bundledFeed, std::string currentVersion, QObject* parent = nullptr);
    ~Updater() override;  // stops and joins a running check

    // Whether this launch checks at all: the menu command is enabled and the schedule runs only then.
    bool hasController() const { return controller_; }
    // The feed the check reads: the launch's when it was accepted, else the bundled one; none when neither.
    std::optional<std::string> feed() const;
    const std::string& currentVersion() const { return currentVersion_; }
    // Starts a check; `checked` follows on the GUI thread. Does nothing without a controller; while one runs, a
    // check the person asks for makes the running one's result theirs (shown whatever it says).
    void check(bool scheduled = false);
    // Checks by itself, first after `first` and then every `every`; nothing without a controller.
    void startSchedule(std::chrono::milliseconds first, std::chrono::milliseconds every);
    bool isChecking() const { return checking_; }

signals:
    void checked(const tomery::app::Updater::Result& result);

private:
    std::optional<std::string> launchFeed_;
    std::string bundledFeed_;
    std::string currentVersion_;
    bool controller_ = false;
    bool checking_ = false;
    bool asked_ = false;  // the person asked during the running scheduled check
    QTimer schedule_;
    std::chrono::milliseconds every_{0};
    std::jthread worker_;
};

}  // namespace tomery::app
