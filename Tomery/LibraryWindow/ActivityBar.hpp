#pragma once
// The one-line strip at the foot of a library window: the running job with its progress and a Stop button, the
// last job when it failed, a prompt to name the owner of a newly connected e-reader, the undo of an owner batch, a
// short note after a job that finished with something to say, or "Library up to date", whichever comes first in
// that order. Everything shown comes from observed catalog queries (jobs, devices, people, owner batches) and from
// the window's ActivityServices; its texts and tooltips are plain text. A plain note goes 8 seconds (monotonic)
// after the strip first shows it; import notes stay. Dismissed notes and batches are the strip's own, so each
// window has its own. GUI thread only.
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Records/DeviceSummary.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Records/OwnerBatch.hpp"
#include "Catalog/Records/Person.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QObject>
#include <QTimer>
#include <QWidget>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QHBoxLayout;

namespace tomery::libraryfs {
class Engine;
}

namespace tomery::app {

// What the strip asks of the device monitor, the owner and batch stores, the Kindle retry and the Amazon sync.
// The base is the inactive stand-in: no device is mounted, nothing is assigned, undone or retried, and the Amazon
// session never counts as expired.
class ActivityServices : public QObject {
    Q_OBJECT
public:
    // The catalog ids of the e-readers mounted now.
    virtual std::set<std::int64_t> connectedDeviceIDs() const { return {}; }
    // Gives the device an owner and copies what waits for it; returns at once.
    virtual void assignOwner(std::int64_t /*deviceID*/, std::int64_t /*personID*/) {}
    // Undoes the owner batch; returns at once.
    virtual void undoOwnerBatch(std::int64_t /*batchID*/) {}
    // The control that retries a failed send to Kindle; none: no control.
    virtual QWidget* makeRetryButton(std::int64_t /*jobID*/, QWidget* /*parent*/) { return nullptr; }

signals:
    // The mounted devices changed.
    void changed();
};

class ActivityBar : public QWidget {
    Q_OBJECT
public:
    using Job = catalog::Job;

    static constexpr double noteSeconds = 8;
    static constexpr double batchSeconds = 600;

    // What the strip shows, worked out from its members and the time.
    struct Inputs {
        std::vector<Job> running;
        std::vector<Job> recent;  // the last eight ended jobs, newest first
        std::vector<catalog::DeviceSummary> devices;
        std::vector<catalog::Person> people;
        std::optional<catalog::OwnerBatch> batch;
        std::set<std::int64_t> mounted;
        std::optional<std::int64_t> dismissedNote;
        std::optional<std::int64_t> dismissedBatch;
        bool amazonExpired = false;  // the saved Amazon sign-in has expired
        double launchedAt = 0;       // when this run of the app began: earlier imports leave no note
    };
    struct Content {
        enum class State { running, failed, newDevice, ownerBatch, note, idle } state = State::idle;
        std::optional<Job> job;  // running, failed, note
        std::optional<catalog::DeviceSummary> device;
        std::optional<catalog::OwnerBatch> batch;
    };
    static Content content(const Inputs& inputs, double now);
    // The finished job whose note shows, if any.
    static std::optional<Job> note(const std::vector<Job>& recent, std::optional<std::int64_t> dismissed, double now,
                                   double launchedAt = 0);
    static std::optional<catalog::DeviceSummary> newDevice(const Inputs& inputs);
    static std::optional<catalog::OwnerBatch> batchNotice(const Inputs& inputs, double now);
    static bool isImportJob(const std::string& title);
    // "Adding books: 1,204 of 3,000", or the title alone below a total of 2.
    static QString runningText(const Job& job);
    static QString failedText(const Job& job);
    static QString batchText(const catalog::OwnerBatch& batch);

    struct Setup {
        std::shared_ptr<ViewQueries> queries;  // none without an engine: the strip shows "Library up to date"
        const libraryfs::Engine* engine = nullptr;
        ActivityServices* services = nullptr;  // none: the inactive stand-in
        platform::PreferenceStore* preferences = nullptr;
        std::function<void(Scene)> openWindow = [](Scene) {};
        std::function<double()> now;  // wall-clock seconds since 1970; none: the system clock
        std::optional<double> launchedAt;  // none: when this process started
        std::chrono::milliseconds noteTimeout = std::chrono::milliseconds(8000);
    };

    explicit ActivityBar(Setup setup, QWidget* parent = nullptr);

    const Inputs& inputs() const { return inputs_; }
    const Content& shown() const { return shown_; }
    // The main text of the content shown.
    QString text() const;

    // Rebuilds the strip from its members.
    void rebuild();

private:
    template <class Record, class Apply>
    // `prompt`: every value goes at once, never spaced or held while a list scrolls.
    void follow(std::size_t slot, std::string sql, Apply apply, bool prompt = false);
    void openSettingsPane(const std::string& pane, bool signInToAmazon);
    void restartNoteTimer();
    QWidget* addText(const QString& text, const QString& toolTip, bool elide);
    void addDot(const QColor& color);
    QWidget* addLink(const QString& title);

    Setup setup_;
    ActivityServices standIn_;
    Inputs inputs_;
    Content shown_;
    QString text_;
    QHBoxLayout* row_ = nullptr;
    QTimer noteTimer_;
    std::optional<std::int64_t> noteKey_;
    std::optional<std::int64_t> timedNote_;
    std::vector<catalog::ObservationHandle> handles_;
};

}  // namespace tomery::app
