/*
 * Watches one folder and offers its new or changed book files once they have stopped changing.
 * `start` makes the first pass itself, then a thread repeats passes when events arrive or while
 * files wait. Each pass lists the folder and moves files from waiting to offered under `state_`,
 * and the offer is posted after that lock is released. `control_` puts starts and stops in
 * sequence and is taken before `state_`. The generation number keeps a pass or a delivery left
 * from an earlier start from changing the current one's state.
 */
#include "LibraryFS/FolderWatcher.hpp"

#include "Catalog/SettingKeys.hpp"
#include "LibraryFS/BookExtensions.hpp"
#include "LibraryFS/FolderEvents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

namespace tomery::libraryfs {

namespace {

using catalog::SettingKeys;

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// The current time minus one second, brought down to the whole second.
double cutoffNow() { return std::floor(wallSeconds() - 1); }

double seconds(const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// A path with its symbolic links resolved and dot segments removed, as far as it exists.
std::string comparable(const std::filesystem::path& path) {
    std::error_code error;
    // Resolves the part of the path that exists and normalises the rest; on an error only the text
    // is normalised.
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::shared_ptr<FolderWatcher> FolderWatcher::create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                     std::shared_ptr<catalog::Executor> executor) {
    return create(std::move(settings), std::move(offer), std::move(executor), Timing{});
}

std::shared_ptr<FolderWatcher> FolderWatcher::create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                     std::shared_ptr<catalog::Executor> executor, Timing timing) {
    return std::shared_ptr<FolderWatcher>(
        new FolderWatcher(std::move(settings), std::move(offer), std::move(executor), timing));
}

FolderWatcher::FolderWatcher(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                             std::shared_ptr<catalog::Executor> executor, Timing timing)
    : settings_(std::move(settings)),
      offer_(std::move(offer)),
      executor_(std::move(executor)),
      timing_(timing),
      since_(std::numeric_limits<double>::infinity()) {}

FolderWatcher::~FolderWatcher() { stop(); }

// --- Starting and stopping

void FolderWatcher::start(bool keepingSince) {
    std::lock_guard control(control_);
    // When the settings can't be read, the present watching goes on as it is.
    auto snapshot = settings_->settings();
    if (!snapshot) return;

    std::optional<std::filesystem::path> target;
    if (snapshot->value(SettingKeys::watchFolderEnabled()))
        target = resolveFolder(snapshot->value(SettingKeys::watchFolder()), snapshot->libraryFolder());
    {
        std::lock_guard lock(state_);
        // Nothing to do when the same folder is already watched, or none is and none is wanted.
        // Returning here keeps the waiting and offered files, which a restart would forget.
        if (target.has_value() == folder_.has_value() && (!target || target->string() == folder_->string())) return;
    }

    // The old thread must have ended before the events and the wake-up descriptor are replaced, as
    // it uses both without a lock.
    stopWatching();
    if (!target) return;

    double since = snapshot->value(SettingKeys::watchFolderSince());
    // Written as a negation so that NaN, like zero or a negative value, also leads to a fresh
    // cut-off.
    if (!keepingSince || !(since > 0)) {
        since = cutoffNow();
        storeSince(since);
    }

    // The events are set up before the first listing, so that nothing that arrives meanwhile goes unnoticed.
    events_ = FolderEvents::create(*target);
    std::int64_t g = 0;
    std::optional<PendingOffer> first;
    {
        std::lock_guard lock(state_);
        g = ++generation_;
        folder_ = target;
        since_ = since;
        // With a settle time above zero this pass only marks files as waiting, since none has
        // waited yet.
        first = passLocked(g);
    }
    // Outside the lock, because an executor may run the offer inline, and `offerDelivered` takes
    // `state_` itself.
    if (first) deliver(std::move(*first));

    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    runner_ = std::jthread([this, g](std::stop_token stop) { run(stop, g); });
}

void FolderWatcher::stop() {
    std::lock_guard control(control_);
    stopWatching();
}

void FolderWatcher::stopWatching() {
    {
        // The lock is released before the join below: the thread takes it too, and holding it
        // would leave both waiting for each other.
        std::lock_guard lock(state_);
        folder_.reset();
        waiting_.clear();
        offered_.clear();
        arrived_.clear();
    }
    if (runner_.joinable()) {
        // The request comes before the wake-up, so the woken thread finds it set.
        runner_.request_stop();
        if (wakeFd_ >= 0) ::eventfd_write(wakeFd_, 1);
        // An offer run inline on the watcher's own thread may stop the watcher; that thread then ends by itself.
        if (runner_.get_id() == std::this_thread::get_id())
            runner_.detach();
        else
            runner_.join();
    }
    runner_ = std::jthread();
    if (wakeFd_ >= 0) ::close(wakeFd_);
    wakeFd_ = -1;
    events_.reset();
}

// Waits until the setting is stored, so that a following `start` reads the new folder. It doesn't
// restart the watching itself.
void FolderWatcher::setFolder(const std::filesystem::path& folder) {
    // No bookmark on this platform: the path is the folder.
    (void)settings_->set(SettingKeys::watchFolder(), catalog::WatchedFolder{folder.string(), std::nullopt}).wait();
}

void FolderWatcher::storeSince(double seconds) const {
    (void)settings_->set(SettingKeys::watchFolderSince(), seconds);
}

// --- The folder

std::optional<std::filesystem::path> FolderWatcher::resolveFolder(const catalog::WatchedFolder& value,
                                                                   const std::filesystem::path& libraryFolder) {
    if (value.path.empty()) return std::nullopt;
    const std::filesystem::path candidate(value.path);
    std::error_code error;
    if (!std::filesystem::is_directory(candidate, error)) return std::nullopt;
    const std::string folder = comparable(candidate);
    const std::string library = comparable(libraryFolder);
    if (folder == library) return std::nullopt;
    const std::string prefix = library == "/" ? library : library + "/";
    // Refuses a folder inside the library; the library itself was refused above. With library
    // "/home/books", "/home/books/in" is refused, but "/home/books2" and the parent "/home" are
    // allowed.
    if (folder.starts_with(prefix)) return std::nullopt;
    return candidate;
}

std::optional<FolderWatcher::Candidate> FolderWatcher::bookFile(const std::filesystem::path& entry) {
    if (!BookExtensions::isBookFile(entry.filename())) return std::nullopt;
    struct statx info {};
    // Links aren't followed, so a link to a book shows up as a link and fails the regular-file
    // test below.
    if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &info) != 0)
        return std::nullopt;
    if (!(info.stx_mask & STATX_TYPE) || !S_ISREG(info.stx_mode)) return std::nullopt;
    // The mask tells which values the file system supplied. Without a birth time the change time
    // serves as arrival; without either, arrival is minus infinity, and a new file then qualifies
    // only through a noted event.
    Candidate candidate;
    candidate.path = entry;
    candidate.stamp.size = (info.stx_mask & STATX_SIZE) ? static_cast<std::int64_t>(info.stx_size) : 0;
    if (info.stx_mask & STATX_MTIME)
        candidate.stamp.modifiedNanoseconds =
            static_cast<std::int64_t>(info.stx_mtime.tv_sec) * 1'000'000'000 + info.stx_mtime.tv_nsec;
    else
        candidate.stamp.modifiedNanoseconds = std::numeric_limits<std::int64_t>::min();
    // When the file came into being; never its modification time, which downloads carry over from elsewhere.
    if (info.stx_mask & STATX_BTIME)
        candidate.arrival = seconds(info.stx_btime);
    else if (info.stx_mask & STATX_CTIME)
        candidate.arrival = seconds(info.stx_ctime);
    else
        candidate.arrival = -std::numeric_limits<double>::infinity();
    return candidate;
}

std::vector<FolderWatcher::Candidate> FolderWatcher::listFolder(const std::filesystem::path& folder) {
    std::vector<Candidate> candidates;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that can't be opened reads as empty, and the pass then drops all its waiting files.
    if (!dir) return candidates;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.') continue;
        // Some file systems don't report entry types here, so unknown ones go on to `bookFile`,
        // which finds out.
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (auto candidate = bookFile(folder / name)) candidates.push_back(std::move(*candidate));
    }
    ::closedir(dir);
    return candidates;
}

// --- Passes

bool FolderWatcher::isSettled(const Waiting& entry, Clock::time_point now) const {
    return now - entry.since >= timing_.settle;
}

bool FolderWatcher::waitedTooLong(const Waiting& entry, Clock::time_point now) const {
    // With a settle time of 2 s, a file is settled after 2 s unchanged and has waited too long
    // after 30 s.
    return now - entry.since >= 15 * timing_.settle;
}

FolderWatcher::Clock::duration FolderWatcher::pollInterval() const {
    const Clock::duration quarter = timing_.settle / 4;
    // A settle time of 1 s gives a poll every 250 ms; one of 4 s would give 1 s and is held to 500
    // ms.
    return std::min<Clock::duration>(quarter, std::chrono::milliseconds(500));
}

std::optional<FolderWatcher::PendingOffer> FolderWatcher::passLocked(std::int64_t g) {
    if (generation_ != g || !folder_) return std::nullopt;
    // Taken before the listing, so a file that arrives while the folder is being listed doesn't
    // fall before the cut-off.
    const double cutoff = cutoffNow();
    const Clock::time_point now = Clock::now();

    std::unordered_set<std::string> seen;
    for (const Candidate& candidate : listFolder(*folder_)) {
        std::string path = candidate.path.string();
        seen.insert(path);
        if (auto done = offered_.find(path); done != offered_.end()) {
            // A file offered before comes again only when it changed, whenever it arrived.
            if (done->second == candidate.stamp) continue;
        } else {
            double arrival = candidate.arrival;
            // A file moved into the folder can keep an old birth time. The later of that and the
            // time its event was noted counts, so it isn't taken for one that was there before.
            if (auto noted = arrived_.find(path); noted != arrived_.end()) arrival = std::max(arrival, noted->second);
            if (arrival < since_) continue;
        }
        auto known = waiting_.find(path);
        // An unchanged stamp leaves the entry's start time alone, so its settle time runs on; a
        // new stamp restarts it below.
        if (known != waiting_.end() && known->second.stamp == candidate.stamp) continue;
        waiting_[std::move(path)] = Waiting{candidate.stamp, now};
    }
    // Files gone from the folder stop waiting. `offered_` isn't pruned, so a file that returns
    // with the same stamp isn't offered again.
    std::erase_if(waiting_, [&](const auto& item) { return !seen.contains(item.first); });
    std::erase_if(arrived_, [&](const auto& item) { return !seen.contains(item.first); });

    std::vector<std::string> settled;
    bool tooLong = false;
    for (const auto& [path, entry] : waiting_) {
        if (!isSettled(entry, now)) continue;
        settled.push_back(path);
        tooLong = tooLong || waitedTooLong(entry, now);
    }
    // Files are held back so that a group arriving together is offered together: two settled files
    // wait for a third still growing, until one of the two has been unchanged for 15 settle times.
    // Then the settled ones go without it.
    if (settled.empty() || (settled.size() != waiting_.size() && !tooLong)) return std::nullopt;

    // Recorded as offered before the offer runs, so a pass meanwhile doesn't offer them again.
    PendingOffer offer{g, cutoff, {}};
    std::ranges::sort(settled);
    for (const std::string& path : settled) {
        // The stamp must be copied before the entry is erased; later passes compare against it to
        // see whether the file changed.
        offered_[path] = waiting_.at(path).stamp;
        waiting_.erase(path);
        offer.paths.emplace_back(path);
    }
    return offer;
}

void FolderWatcher::pass(std::int64_t g) {
    std::optional<PendingOffer> offer;
    {
        std::lock_guard lock(state_);
        offer = passLocked(g);
    }
    if (offer) deliver(std::move(*offer));
}

void FolderWatcher::deliver(PendingOffer pending) {
    // The task holds its own copy of the offer function and only a weak pointer, so a queued offer
    // neither keeps the watcher alive nor depends on it.
    executor_->post([weak = weak_from_this(), offer = offer_, pending = std::move(pending)] {
        offer(pending.paths);
        if (auto self = weak.lock()) self->offerDelivered(pending.generation, pending.cutoff);
    });
}

void FolderWatcher::offerDelivered(std::int64_t g, double cutoff) {
    bool store = false;
    {
        std::lock_guard lock(state_);
        // The cut-off moves on only when nothing waits. Files still waiting may have arrived
        // before it, and a later start from the stored value would pass them over.
        store = generation_ == g && waiting_.empty();
    }
    // Later launches then offer what arrives after this pass.
    if (store) storeSince(cutoff);
}

void FolderWatcher::run(std::stop_token stop, std::int64_t g) {
    // Both are set before the thread starts.
    FolderEvents* events = events_.get();
    const int wake = wakeFd_;
    std::optional<Clock::time_point> eventPassDue;
    // The earliest possible time, so the first events lead to a pass at once.
    Clock::time_point lastEventPass = Clock::time_point::min();
    std::optional<Clock::time_point> nextPoll;

    while (!stop.stop_requested()) {
        bool hasWaiting = false;
        {
            std::lock_guard lock(state_);
            if (generation_ != g || !folder_) return;
            hasWaiting = !waiting_.empty();
        }
        Clock::time_point now = Clock::now();
        // Polling runs only while files wait.
        if (!hasWaiting)
            nextPoll.reset();
        else if (!nextPoll)
            nextPoll = now + pollInterval();

        std::optional<Clock::time_point> deadline = nextPoll;
        if (eventPassDue && (!deadline || *eventPassDue < *deadline)) deadline = eventPassDue;
        // Without a wake-up descriptor the thread looks at its stop request now and then.
        int timeout = wake < 0 ? 1000 : -1;
        if (deadline) {
            // Rounded up, so that `poll` doesn't return just before the deadline and spin: 0.4 ms
            // left becomes 1 ms. An overdue deadline becomes 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout < 0 ? std::numeric_limits<int>::max() : timeout));
        }

        // While a pass for earlier events is due, later events just wait in the queue until it runs.
        pollfd fds[2] = {{wake, POLLIN, 0}, {events && !eventPassDue ? events->fd() : -1, POLLIN, 0}};
        // `poll` ignores entries with a negative descriptor, which is how a missing wake-up or
        // events descriptor is left out.
        const int ready = ::poll(fds, 2, timeout);
        // The wake-up descriptor is never read back, since it is written only to stop the thread.
        if (stop.stop_requested()) return;
        if (ready < 0 && errno != EINTR) {
            // Nothing sensible to wait on: fall back to polling alone.
            events = nullptr;
            continue;
        }
        now = Clock::now();

        if (events && (fds[1].revents & POLLIN)) {
            const std::vector<std::string> names = events->drain();
            if (!names.empty()) {
                // Notes the time the events were read, for the arrival test in the next pass.
                const double noted = wallSeconds();
                std::lock_guard lock(state_);
                if (folder_)
                    for (const std::string& name : names)
                        if (BookExtensions::isBookFile(name)) arrived_[(*folder_ / name).string()] = noted;
            }
            // Spaces event passes by the latency. With 1 s and the last pass at 10.0, an event at
            // 10.3 is due at 11.0, and one at 15.0 at once.
            eventPassDue = std::max(now, lastEventPass + timing_.eventLatency);
        }

        bool due = false;
        if (eventPassDue && now >= *eventPassDue) {
            due = true;
            eventPassDue.reset();
            lastEventPass = now;
        }
        // Both reasons can fall due in the same turn and then share one pass.
        if (nextPoll && now >= *nextPoll) due = true;
        if (!due) continue;
        pass(g);
        // Counted from the end of the pass, so a slow listing isn't followed at once by another.
        if (nextPoll) nextPoll = Clock::now() + pollInterval();
    }
}

// --- State

std::optional<std::filesystem::path> FolderWatcher::watchedFolder() const {
    std::lock_guard lock(state_);
    return folder_;
}

std::size_t FolderWatcher::waitingCount() const {
    std::lock_guard lock(state_);
    return waiting_.size();
}

bool FolderWatcher::hasEvents() const {
    // `events_` changes only under `control_`, so this waits for a start or stop in progress.
    std::lock_guard control(control_);
    return events_ != nullptr;
}

}  // namespace tomery::libraryfs
