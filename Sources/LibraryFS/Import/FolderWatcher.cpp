#include "LibraryFS/Import/FolderWatcher.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/BookExtensions.hpp"
#include "LibraryFS/Import/FolderEvents.hpp"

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
#include <mutex>
#include <stop_token>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace tomery::libraryfs {

namespace {

using catalog::SettingKeys;

double wallSeconds() {
    return metadata::secondsNow();
}

// The current time minus one second, brought down to the whole second.
double cutoffNow() { return std::floor(wallSeconds() - 1); }

double seconds(const statx_timestamp& t) { return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9; }

// A path with its symbolic links resolved and dot segments removed, as far as it exists.
std::string comparable(const std::filesystem::path& path) {
    std::error_code error;
    auto resolved = std::filesystem::weakly_canonical(path, error);
    if (error) resolved = path.lexically_normal();
    std::string text = resolved.string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Reads `count` bytes at `offset`; fewer when the file is shorter.
std::string readAt(int fd, std::int64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, bytes.data() + got, count - got, static_cast<off_t>(offset) + got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

std::uint32_t littleEndian(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint32_t bigEndian(std::string_view bytes, std::size_t at, int width) {
    std::uint32_t value = 0;
    for (int i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// A ZIP is whole once its end record is there and names a central directory that lies in the file and begins
// with a central entry.
bool isWholeZip(int fd, std::int64_t size) {
    constexpr std::size_t endRecord = 22, longestComment = 65'535;
    if (size < static_cast<std::int64_t>(endRecord)) return false;
    const std::int64_t from = std::max<std::int64_t>(0, size - static_cast<std::int64_t>(endRecord + longestComment));
    const std::string tail = readAt(fd, from, static_cast<std::size_t>(size - from));
    for (std::size_t at = tail.size() - endRecord + 1; at-- > 0;) {
        if (tail.compare(at, 4, "PK\x05\x06") != 0) continue;
        if (at + endRecord + littleEndian(tail, at + 20, 2) != tail.size()) continue;  // the comment ends the file
        const std::uint32_t length = littleEndian(tail, at + 12, 4), start = littleEndian(tail, at + 16, 4);
        if (start == 0xFFFFFFFF || length == 0xFFFFFFFF) return true;  // ZIP64: its own records say the rest
        const std::int64_t end = static_cast<std::int64_t>(start) + length;
        if (end > from + static_cast<std::int64_t>(at)) return false;
        return length == 0 || readAt(fd, start, 4) == "PK\x01\x02";
    }
    return false;
}

// A Mobipocket file (a PalmDB) is whole once its record list is there and every record starts inside the file.
bool isWholePalmDatabase(int fd, std::int64_t size) {
    constexpr std::size_t header = 78;
    const std::string head = readAt(fd, 0, header);
    if (head.size() < header) return false;
    const std::uint32_t records = bigEndian(head, 76, 2);
    const std::string list = readAt(fd, header, records * 8u);
    if (list.size() < records * 8u) return false;
    std::uint32_t previous = 0;
    for (std::uint32_t i = 0; i < records; ++i) {
        const std::uint32_t offset = bigEndian(list, i * 8u, 4);
        if (offset < previous || static_cast<std::int64_t>(offset) >= size) return false;
        previous = offset;
    }
    return true;
}

// A PDF is whole once its last end-of-file marker is near its end.
bool isWholePDF(int fd, std::int64_t size) {
    constexpr std::size_t window = 2048;
    const std::int64_t from = std::max<std::int64_t>(0, size - static_cast<std::int64_t>(window));
    return readAt(fd, from, static_cast<std::size_t>(size - from)).find("%%EOF") != std::string::npos;
}

// Whether a file that stopped changing is whole as a book of its format, so that a download that paused half-way
// isn't offered as it stands. Plain text is whole whenever it stops changing.
bool isWholeBook(const std::filesystem::path& path) {
    const std::string extension = BookExtensions::lowerExtension(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    struct stat info {};
    bool whole = false;
    if (::fstat(fd, &info) == 0) {
        if (extension == "epub") whole = isWholeZip(fd, info.st_size);
        else if (extension == "mobi" || extension == "azw" || extension == "azw3")
            whole = isWholePalmDatabase(fd, info.st_size);
        else if (extension == "pdf") whole = isWholePDF(fd, info.st_size);
        else whole = true;
    }
    ::close(fd);
    return whole;
}

// The descriptor that wakes the watcher's thread when it is to stop; closed when its last holder lets go.
struct WakeUp {
    int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~WakeUp() {
        if (fd >= 0) ::close(fd);
    }
    void ring() const {
        if (fd >= 0) ::eventfd_write(fd, 1);
    }
};

}  // namespace

struct FolderWatcher::Core : std::enable_shared_from_this<Core> {
    struct PendingOffer {
        std::int64_t generation = 0;
        double cutoff = 0;
        std::vector<std::filesystem::path> paths;
    };

    Core(std::shared_ptr<catalog::SettingsStore> settings, Offer offer, std::shared_ptr<catalog::Executor> executor,
         Timing timing)
        : settings(std::move(settings)), offer(std::move(offer)), executor(std::move(executor)), timing(timing) {}

    void start(bool keepingSince);
    void stop();
    void stopWatching();
    // One pass over the folder for generation g; the state lock must be held.
    std::optional<PendingOffer> passLocked(std::int64_t g);
    void pass(std::int64_t g);
    void deliver(PendingOffer pending);
    void offerDelivered(std::int64_t g, double cutoff);
    void run(std::stop_token stop, std::int64_t g, FolderEvents* events, int wake);
    bool isSettled(const Waiting& entry, Clock::time_point now) const { return now - entry.since >= timing.settle; }
    bool waitedTooLong(const Waiting& entry, Clock::time_point now) const {
        return now - entry.since >= 15 * timing.settle;
    }
    Clock::duration pollInterval() const {
        return std::min<Clock::duration>(timing.settle / 4, std::chrono::milliseconds(500));
    }
    void storeSince(double seconds) const { (void)settings->set(SettingKeys::watchFolderSince(), seconds); }

    const std::shared_ptr<catalog::SettingsStore> settings;
    const Offer offer;
    const std::shared_ptr<catalog::Executor> executor;
    const Timing timing;

    // Serialises start, setFolder and stop.
    mutable std::mutex control;

    mutable std::mutex state;
    std::optional<std::filesystem::path> folder;
    double since = std::numeric_limits<double>::infinity();
    std::unordered_map<std::string, Stamp> offered;
    std::unordered_map<std::string, Waiting> waiting;
    // Book files that events reported as created in or moved into the folder, with the time they were noted.
    std::unordered_map<std::string, double> arrived;
    std::int64_t generation = 0;

    // Owned under `control`; the thread keeps the events and the wake-up descriptor until it has ended.
    std::shared_ptr<FolderEvents> events;
    std::shared_ptr<WakeUp> wake;
    std::jthread runner;
    // A runner stopped from its own thread (from an offer run there), joined by the next start or stop.
    std::jthread retired;
};

std::shared_ptr<FolderWatcher> FolderWatcher::create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                     std::shared_ptr<catalog::Executor> executor) {
    return create(std::move(settings), std::move(offer), std::move(executor), Timing{});
}

std::shared_ptr<FolderWatcher> FolderWatcher::create(std::shared_ptr<catalog::SettingsStore> settings, Offer offer,
                                                     std::shared_ptr<catalog::Executor> executor, Timing timing) {
    auto core = std::make_shared<Core>(std::move(settings), std::move(offer), std::move(executor), timing);
    return std::shared_ptr<FolderWatcher>(new FolderWatcher(std::move(core)));
}

FolderWatcher::~FolderWatcher() { core_->stop(); }

void FolderWatcher::start(bool keepingSince) { core_->start(keepingSince); }
void FolderWatcher::stop() { core_->stop(); }

void FolderWatcher::setFolder(const std::filesystem::path& folder) {
    // No bookmark on this platform: the path is the folder.
    (void)core_->settings->set(SettingKeys::watchFolder(), catalog::WatchedFolder{folder.string(), std::nullopt}).wait();
}

bool FolderWatcher::isSettled(const Waiting& entry, Clock::time_point now) const {
    return core_->isSettled(entry, now);
}

bool FolderWatcher::waitedTooLong(const Waiting& entry, Clock::time_point now) const {
    return core_->waitedTooLong(entry, now);
}

std::optional<std::filesystem::path> FolderWatcher::watchedFolder() const {
    std::lock_guard lock(core_->state);
    return core_->folder;
}

std::size_t FolderWatcher::waitingCount() const {
    std::lock_guard lock(core_->state);
    return core_->waiting.size();
}

bool FolderWatcher::hasEvents() const {
    std::lock_guard control(core_->control);
    return core_->events != nullptr;
}

// --- Starting and stopping

void FolderWatcher::Core::start(bool keepingSince) {
    std::lock_guard controlLock(control);
    auto snapshot = settings->settings();
    if (!snapshot) return;

    std::optional<std::filesystem::path> target;
    if (snapshot->value(SettingKeys::watchFolderEnabled()))
        target = resolveFolder(snapshot->value(SettingKeys::watchFolder()), snapshot->libraryFolder());
    {
        std::lock_guard lock(state);
        if (target.has_value() == folder.has_value() && (!target || target->string() == folder->string())) return;
    }

    stopWatching();
    if (!target) return;

    double start = snapshot->value(SettingKeys::watchFolderSince());
    if (!keepingSince || !(start > 0)) {
        start = cutoffNow();
        storeSince(start);
    }

    // The events are set up before the first listing, so that nothing that arrives meanwhile goes unnoticed.
    events = FolderEvents::create(*target);
    std::int64_t g = 0;
    std::optional<PendingOffer> first;
    {
        std::lock_guard lock(state);
        g = ++generation;
        folder = target;
        since = start;
        first = passLocked(g);
    }
    if (first) deliver(std::move(*first));

    wake = std::make_shared<WakeUp>();
    // The thread holds the core, its events and its wake-up descriptor until it ends.
    runner = std::jthread([core = shared_from_this(), g, events = events, wake = wake](std::stop_token stop) {
        core->run(stop, g, events.get(), wake->fd);
    });
}

void FolderWatcher::Core::stop() {
    std::lock_guard controlLock(control);
    stopWatching();
}

void FolderWatcher::Core::stopWatching() {
    {
        std::lock_guard lock(state);
        folder.reset();
        waiting.clear();
        offered.clear();
        arrived.clear();
    }
    if (runner.joinable()) {
        runner.request_stop();
        if (wake) wake->ring();
        // Stopped from an offer run on the watcher's own thread: that thread ends after the offer and is joined
        // by the next start or stop.
        if (runner.get_id() == std::this_thread::get_id())
            retired = std::move(runner);
        else
            runner.join();
    }
    if (retired.joinable() && retired.get_id() != std::this_thread::get_id()) retired.join();
    runner = std::jthread();
    wake.reset();
    events.reset();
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
    if (folder.starts_with(prefix)) return std::nullopt;
    return candidate;
}

std::optional<FolderWatcher::Candidate> FolderWatcher::bookFile(const std::filesystem::path& entry) {
    if (!BookExtensions::isBookFile(entry.filename())) return std::nullopt;
    struct statx info {};
    if (::statx(AT_FDCWD, entry.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                STATX_TYPE | STATX_SIZE | STATX_MTIME | STATX_CTIME | STATX_BTIME, &info) != 0)
        return std::nullopt;
    if (!(info.stx_mask & STATX_TYPE) || !S_ISREG(info.stx_mode)) return std::nullopt;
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
    if (!dir) return candidates;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name.empty() || name.front() == '.') continue;
        if (entry->d_type != DT_REG && entry->d_type != DT_UNKNOWN) continue;
        if (auto candidate = bookFile(folder / name)) candidates.push_back(std::move(*candidate));
    }
    ::closedir(dir);
    return candidates;
}

// --- Passes

std::optional<FolderWatcher::Core::PendingOffer> FolderWatcher::Core::passLocked(std::int64_t g) {
    if (generation != g || !folder) return std::nullopt;
    const double cutoff = cutoffNow();
    const Clock::time_point now = Clock::now();

    std::unordered_set<std::string> seen;
    for (const Candidate& candidate : listFolder(*folder)) {
        std::string path = candidate.path.string();
        seen.insert(path);
        if (auto done = offered.find(path); done != offered.end()) {
            // A file offered before comes again only when it changed, whenever it arrived.
            if (done->second == candidate.stamp) continue;
        } else {
            double arrival = candidate.arrival;
            if (auto noted = arrived.find(path); noted != arrived.end()) arrival = std::max(arrival, noted->second);
            if (arrival < since) continue;
        }
        auto known = waiting.find(path);
        if (known != waiting.end() && known->second.stamp == candidate.stamp) continue;
        waiting[std::move(path)] = Waiting{candidate.stamp, now};
    }
    std::erase_if(waiting, [&](const auto& item) { return !seen.contains(item.first); });
    std::erase_if(arrived, [&](const auto& item) { return !seen.contains(item.first); });

    std::vector<std::string> settled;
    bool tooLong = false;
    for (const auto& [path, entry] : waiting) {
        if (!isSettled(entry, now)) continue;
        // Not yet whole: it waits on and is checked again; one that stays unchanged for long goes as it is, for the
        // import to say what is wrong with it.
        if (!waitedTooLong(entry, now) && !isWholeBook(path)) continue;
        settled.push_back(path);
        tooLong = tooLong || waitedTooLong(entry, now);
    }
    if (settled.empty() || (settled.size() != waiting.size() && !tooLong)) return std::nullopt;

    // Recorded as offered before the offer runs, so a pass meanwhile doesn't offer them again.
    PendingOffer offer{g, cutoff, {}};
    std::ranges::sort(settled);
    for (const std::string& path : settled) {
        offered[path] = waiting.at(path).stamp;
        waiting.erase(path);
        offer.paths.emplace_back(path);
    }
    return offer;
}

void FolderWatcher::Core::pass(std::int64_t g) {
    std::optional<PendingOffer> offer;
    {
        std::lock_guard lock(state);
        offer = passLocked(g);
    }
    if (offer) deliver(std::move(*offer));
}

void FolderWatcher::Core::deliver(PendingOffer pending) {
    executor->post([weak = weak_from_this(), offer = offer, pending = std::move(pending)] {
        offer(pending.paths);
        if (auto self = weak.lock()) self->offerDelivered(pending.generation, pending.cutoff);
    });
}

void FolderWatcher::Core::offerDelivered(std::int64_t g, double cutoff) {
    bool store = false;
    {
        std::lock_guard lock(state);
        store = generation == g && waiting.empty();
    }
    // Later launches then offer what arrives after this pass.
    if (store) storeSince(cutoff);
}

void FolderWatcher::Core::run(std::stop_token stop, std::int64_t g, FolderEvents* events, int wake) {
    std::optional<Clock::time_point> eventPassDue;
    Clock::time_point lastEventPass = Clock::time_point::min();
    std::optional<Clock::time_point> nextPoll;

    while (!stop.stop_requested()) {
        bool hasWaiting = false;
        {
            std::lock_guard lock(state);
            if (generation != g || !folder) return;
            hasWaiting = !waiting.empty();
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
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now).count();
            timeout = static_cast<int>(std::clamp<long long>(left, 0, timeout < 0 ? std::numeric_limits<int>::max() : timeout));
        }

        // While a pass for earlier events is due, later events just wait in the queue until it runs.
        pollfd fds[2] = {{wake, POLLIN, 0}, {events && !eventPassDue ? events->fd() : -1, POLLIN, 0}};
        const int ready = ::poll(fds, 2, timeout);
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
                const double noted = wallSeconds();
                std::lock_guard lock(state);
                if (folder)
                    for (const std::string& name : names)
                        if (BookExtensions::isBookFile(name)) arrived[(*folder / name).string()] = noted;
            }
            eventPassDue = std::max(now, lastEventPass + timing.eventLatency);
        }

        bool due = false;
        if (eventPassDue && now >= *eventPassDue) {
            due = true;
            eventPassDue.reset();
            lastEventPass = now;
        }
        if (nextPoll && now >= *nextPoll) due = true;
        if (!due) continue;
        pass(g);
        if (nextPoll) nextPoll = Clock::now() + pollInterval();
    }
}

}  // namespace tomery::libraryfs
