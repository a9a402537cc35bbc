/*
 * Runs the Amazon reading sync, from sign-in to the recorded outcome. Every way in (runAndWait,
 * syncNow, runIfDue) ends in run, which admits one run at a time through running_ and wraps body
 * in a job. Body lists the titles page by page, asks for progress on a chosen few and collects the
 * changed book ids; a failure on the way goes through fail, which still applies the read states
 * gathered so far. AmazonSchedule calls runIfDue on its own loop. The times, last error and next
 * try kept in the status row decide when the next scheduled run may start.
 */
#include "ReadingSync/AmazonSync.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "Metadata/CoreLog.hpp"
#include "ReadingSync/AmazonMatcher.hpp"

#include <algorithm>
#include <cmath>
#include <condition_variable>

namespace tomery::readingsync {

using libraryfs::AmazonSyncError;
using libraryfs::AmazonSyncFailure;
using libraryfs::AmazonSyncStarted;

namespace {

// The one-shot hand-over of a run's job id (or of none) to the caller of runAndWait.
class JobAnswer {
public:
    // The first call wins and later ones do nothing, which lets the runner thread close every run
    // with an empty answer without overwriting an id given earlier.
    void give(std::optional<std::int64_t> value) {
        {
            std::scoped_lock lock(mutex_);
            if (given_) return;
            given_ = true;
            value_ = value;
        }
        ready_.notify_all();
    }
    // Blocks until give has been called. The predicate also covers an answer given before the wait
    // began.
    std::optional<std::int64_t> value() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return given_; });
        return value_;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    // Kept apart from value_ because an empty value is itself an answer, meaning that no job was
    // made.
    bool given_ = false;
    std::optional<std::int64_t> value_;
};

}  // namespace

// Why a run left its normal path: Amazon's answer, another failure (transfer, database) or a stop.
struct AmazonSync::Failure {
    std::optional<AmazonSyncError> amazon;
    std::string message;
    bool cancelled = false;

    // A request cut short by a stop arrives as a transfer error of kind stopped. It becomes a
    // cancellation here, so fail doesn't record it as a failure or start a back-off.
    static Failure of(const AmazonReaderError& error) {
        if (const auto* amazon = error.syncError()) return {*amazon, amazon->description(), false};
        const auto* transfer = error.transferError();
        return {std::nullopt, error.description(),
                transfer && transfer->kind == libraryfs::TransferError::Kind::stopped};
    }
    static Failure of(const catalog::DatabaseError& error) { return {std::nullopt, error.description(), false}; }
    static Failure stop() { return {std::nullopt, {}, true}; }
};

// Fills in the optional parts so later code can call pause, now and markedRead without a test. An
// empty makeReader stays empty and is tested at each use. The stores and the credential store are
// dereferenced unchecked, so they must be set.
AmazonSync::AmazonSync(Parts parts) : parts_(std::move(parts)) {
    if (!parts_.pause)
        parts_.pause = [](std::chrono::nanoseconds d, std::stop_token stop) {
            return catalog::TaskGroup::sleepCountingSuspend(d, stop);
        };
    if (!parts_.now) parts_.now = metadata::secondsNow;
    if (!parts_.markedRead) parts_.markedRead = [](const std::vector<catalog::ReadStateChange>&) {};
}

// The runner thread uses this object, so it has to end first. The stop is requested before the
// join so that the run leaves at its next check rather than finishing all its requests. Runs made
// through syncNow or the schedule live on their callers' threads and must have returned by now.
AmazonSync::~AmazonSync() {
    std::scoped_lock lock(runnerMutex_);
    if (runner_.joinable()) {
        runner_.request_stop();
        runner_.join();
    }
}

catalog::AmazonStore AmazonSync::chosenStore() const {
    const auto settings = parts_.settings->settings();
    // Unreadable settings fall back to the default store here, whereas body gives up in the same
    // case.
    if (!settings) return catalog::SettingKeys::amazonStore().defaultValue;
    return settings->value(catalog::SettingKeys::amazonStore());
}

// Builds a reader with empty credentials only to see whether one can be made; it is dropped at
// once and no request is sent through it.
bool AmazonSync::hasReader(catalog::AmazonStore store) const {
    return parts_.makeReader && parts_.makeReader(libraryfs::AmazonCredentials{}, store) != nullptr;
}

// Checks the session and the reader first so the caller gets a precise reason, then starts the run
// on its own thread. It waits for the job's id, not for the end of the run.
AmazonSyncStarted AmazonSync::runAndWait() {
    if (!parts_.credentials->load()) return {AmazonSyncStarted::Kind::notSignedIn, 0};
    const auto status = parts_.store->status();
    if (!status || status->session != catalog::AmazonSession::signedIn) return {AmazonSyncStarted::Kind::notSignedIn, 0};
    if (!hasReader(chosenStore())) return {AmazonSyncStarted::Kind::noReader, 0};

    // Shared with the thread, because the thread still calls give after this call may have
    // returned.
    auto answer = std::make_shared<JobAnswer>();
    {
        std::scoped_lock lock(runnerMutex_);
        {
            // Lock order is runnerMutex_, then mutex_. The inner lock is released before the join
            // below, since run takes mutex_ on the old thread and a join that held it could
            // deadlock.
            std::scoped_lock running(mutex_);
            if (running_) return {AmazonSyncStarted::Kind::alreadyRunning, 0};
        }
        if (runner_.joinable()) runner_.join();  // an earlier run that has ended its work
        runner_ = std::jthread([this, answer](std::stop_token stop) {
            run([&](std::int64_t job) { answer->give(job); }, stop);
            answer->give(std::nullopt);  // not held, or no job row: nothing to wait for
        });
    }
    // An empty answer also covers losing the race: another caller can take running_ between the
    // check above and the new thread's run.
    if (const auto job = answer->value()) return AmazonSyncStarted::started(*job);
    return {AmazonSyncStarted::Kind::alreadyRunning, 0};
}

// Runs on the calling thread until the run is over. Success means only that the run got its job;
// the job's own outcome isn't part of the answer.
std::expected<void, libraryfs::AmazonSyncFailure> AmazonSync::syncNow() {
    bool madeJob = false;
    if (!run([&madeJob](std::int64_t) { madeJob = true; }))
        return std::unexpected(libraryfs::AmazonSyncFailure{std::nullopt, "Another Amazon sync is running."});
    if (!madeJob)
        return std::unexpected(libraryfs::AmazonSyncFailure{std::nullopt, "The Amazon sync couldn\u2019t start its job."});
    return {};
}

bool AmazonSync::run(const std::function<void(std::int64_t)>& started, std::stop_token outer) {
    {
        // Testing and setting the flag under one lock is what keeps two callers from both
        // starting. The lock isn't held during the run, so others get their refusal at once.
        std::scoped_lock lock(mutex_);
        if (running_) return false;
        running_ = true;
    }
    const auto ran = parts_.jobs->run(
        jobTitle, 1,
        [&](std::int64_t jobID, std::stop_token jobStop) {
            // Joins two stop sources into one token: the job's own and the caller's. A
            // stop_callback fires at once if its token is already stopped, so an early stop isn't
            // lost. The callbacks are declared after the source and so are destroyed before it.
            std::stop_source either;
            std::stop_callback byJob(jobStop, [&] { either.request_stop(); });
            std::stop_callback byCaller(outer, [&] { either.request_stop(); });
            return body(jobID, either.get_token());
        },
        [&](std::int64_t jobID) {
            if (started) started(jobID);
        });
    if (!ran)
        metadata::logMessage(metadata::LogLevel::error, "org.quennet.tomery.amazon",
                             "The Amazon sync's job couldn’t start: " + ran.error().description());
    // Reached whether or not the job could start, so a failed start doesn't block later runs.
    std::scoped_lock lock(mutex_);
    running_ = false;
    return true;
}

// The checks up to the reader return their error directly instead of through fail: no request has
// been made, so the status row gets no failure and no back-off.
catalog::JobResult AmazonSync::body(std::int64_t jobID, std::stop_token stop) {
    using catalog::JobError;
    const auto settings = parts_.settings->settings();
    if (!settings) return std::unexpected(JobError(settings.error()));
    const auto credentials = parts_.credentials->load();
    if (!credentials) return std::unexpected(JobError(AmazonSyncError::notSignedIn().description()));
    const auto reader = parts_.makeReader
                            ? parts_.makeReader(*credentials, settings->value(catalog::SettingKeys::amazonStore()))
                            : nullptr;
    if (!reader) return std::unexpected(JobError(AmazonSyncError::noReader().description()));

    // One start time serves the whole run. Every page is recorded with it and prune gets the same
    // value, so the pages of this listing can be told from earlier ones.
    const double start = parts_.now();
    std::set<std::int64_t> changed;
    // This snapshot has to be taken before the first page is recorded. titlesToCheck compares the
    // new listed fractions with the old ones, and the stored book lengths come from here too.
    const auto allTitles = parts_.store->allTitles();
    if (!allTitles) return fail(Failure::of(allTitles.error()), changed, stop);
    std::unordered_map<std::string, catalog::AmazonTitle> stored;
    for (const auto& title : *allTitles) stored.emplace(title.asin, title);
    const auto candidates = parts_.store->candidates();
    if (!candidates) return fail(Failure::of(candidates.error()), changed, stop);
    const AmazonMatcher matcher(*candidates);

    // The listing, page by page, each page recorded as soon as it is read.
    std::vector<catalog::AmazonListed> listed;
    std::optional<std::string> token;
    std::int64_t pages = 0;
    for (int page = 0;; ++page) {
        if (stop.stop_requested()) return fail(Failure::stop(), changed, stop);
        // Spaces out the requests; the first page needs no wait. A false answer means the stop
        // came during the wait.
        if (page > 0 && !parts_.pause(parts_.spacing, stop)) return fail(Failure::stop(), changed, stop);
        const auto read = reader->libraryPage(token, stop);
        if (!read) return fail(Failure::of(read.error()), changed, stop);
        std::vector<catalog::AmazonListed> titles;
        for (const auto& item : read->items) {
            catalog::AmazonListed title;
            title.asin = item.asin;
            title.title = item.title;
            // Joins the names with an ampersand, so Ann Lee and Bo Day become "Ann Lee & Bo Day".
            for (const auto& author : item.authors) title.author += (title.author.empty() ? "" : " & ") + author;
            title.sample = item.sample;
            // The reader gives 0 to 100 and the store takes a fraction, so 45 becomes 0.45. A
            // missing percentage stays empty rather than becoming 0.
            if (item.percent) title.listFraction = *item.percent / 100;
            const auto match = matcher.match(item);
            title.bookID = match.bookID;
            title.match = match.how;
            titles.push_back(std::move(title));
        }
        // Every title of one page shares the page's rank: the count of titles on the pages before it.
        for (auto& title : titles) title.rank = static_cast<std::int64_t>(listed.size());
        // Must follow the ranking, which needs listed.size() to count earlier pages only: pages of
        // 50, 50 and 12 titles get the ranks 0, 50 and 100.
        listed.insert(listed.end(), titles.begin(), titles.end());
        const auto books = parts_.store->recordListed(titles, start);
        if (!books) return fail(Failure::of(books.error()), changed, stop);
        changed.insert(books->begin(), books->end());
        (void)parts_.jobs->progress(jobID, page + 1);
        // The job's total grows by one page at a time because the number of pages isn't known
        // ahead. After page index 0 with a next token it is 2: one page done and one to come.
        if (!read->next) {
            pages = page + 1;
            break;
        }
        (void)parts_.jobs->setTotal(jobID, page + 2);
        // Ends the listing even if the reader keeps handing out tokens; page counts from 0, so the
        // last one read has index 199.
        if (page + 1 == pageLimit) {
            pages = pageLimit;
            break;
        }
        token = read->next;
    }
    // Comes after the last page on purpose: a listing that failed or was stopped has already
    // returned, so titles it hadn't reached yet aren't pruned.
    if (const auto pruned = parts_.store->prune(start); !pruned) return fail(Failure::of(pruned.error()), changed, stop);

    // The total now becomes final: 3 pages and 7 chosen titles make 10 steps.
    const auto chosen = titlesToCheck(listed, stored, parts_.progressCap);
    (void)parts_.jobs->setTotal(jobID, pages + static_cast<std::int64_t>(chosen.size()));
    std::optional<std::string> note;
    if (!chosen.empty()) {
        // A refusal of progress isn't a failure of the run. The listing is already recorded, so
        // the run goes on to its summary with a note, while other errors end it through fail.
        const auto refused = [&](const AmazonReaderError& error) {
            const auto* amazon = error.syncError();
            return amazon && amazon->kind == AmazonSyncError::Kind::progressRefused;
        };
        if (!parts_.pause(parts_.spacing, stop)) return fail(Failure::stop(), changed, stop);
        // One device token serves all the progress requests of this run. It is asked for only when
        // there is a title to check.
        const auto device = reader->deviceToken(stop);
        if (!device && !refused(device.error())) return fail(Failure::of(device.error()), changed, stop);
        if (!device) note = "progress wasn’t available";
        for (std::size_t i = 0; device && i < chosen.size(); ++i) {
            const auto& title = chosen[i];
            if (stop.stop_requested()) return fail(Failure::stop(), changed, stop);
            if (!parts_.pause(parts_.spacing, stop)) return fail(Failure::stop(), changed, stop);
            const auto progress = reader->progress(title.asin, *device, stop);
            if (!progress) {
                if (refused(progress.error())) {
                    note = "progress wasn’t available";
                    break;
                }
                return fail(Failure::of(progress.error()), changed, stop);
            }
            catalog::AmazonReading reading;
            reading.asin = title.asin;
            reading.readAt = progress->readAt;
            reading.deviceName = progress->deviceName;
            const auto before = stored.find(title.asin);
            // Picks the cheapest source of a fraction. A listed fraction above 0 needs no work, no
            // position means none can be computed, and a book length stored earlier saves a
            // request. Only then is the length fetched. A listed 0 isn't trusted to mean unread,
            // so it goes on to the position.
            if (title.listFraction && *title.listFraction > 0) {
                // The store keeps the listed fraction.
            } else if (!progress->position) {
            } else if (before != stored.end() && before->second.startPosition && before->second.endPosition) {
                reading.startPosition = before->second.startPosition;
                reading.endPosition = before->second.endPosition;
                reading.fraction = AmazonBookLength{*reading.startPosition, *reading.endPosition}.fraction(*progress->position);
            } else if (progress->metadata) {
                if (!parts_.pause(parts_.spacing, stop)) return fail(Failure::stop(), changed, stop);
                // A failed length request is tolerated: the reading is then recorded without a
                // fraction and the loop goes on. Only a stop ends the run here.
                if (const auto length = reader->bookLength(*progress->metadata, stop)) {
                    reading.startPosition = length->start;
                    reading.endPosition = length->end;
                    reading.fraction = length->fraction(*progress->position);
                } else if (stop.stop_requested()) {
                    return fail(Failure::stop(), changed, stop);
                }
            }
            const auto book = parts_.store->recordReading(reading, parts_.now());
            if (!book) return fail(Failure::of(book.error()), changed, stop);
            // The set keeps a book once even if its listing, its reading or a second title reports
            // it again.
            if (*book) changed.insert(**book);
            (void)parts_.jobs->progress(jobID, pages + static_cast<std::int64_t>(i) + 1);
        }
    }

    std::string error;
    const auto marked = applyReadProgress(changed, settings->value(catalog::SettingKeys::readThreshold()), &error);
    if (!error.empty()) return fail(Failure{std::nullopt, error, false}, changed, stop);
    // Counts titles, not books: two titles matched to the same book add 2 here, while changed
    // holds that book once.
    const auto matched = std::ranges::count_if(listed, [](const auto& t) { return t.bookID.has_value(); });
    const auto titles = static_cast<std::int64_t>(listed.size());
    const auto updated = static_cast<std::int64_t>(changed.size());
    if (const auto recorded = parts_.store->recordSuccess(titles, matched, updated, parts_.now()); !recorded)
        return fail(Failure::of(recorded.error()), changed, stop);
    return summary(titles, matched, updated, marked, note);
}

catalog::JobResult AmazonSync::fail(const Failure& failure, const std::set<std::int64_t>& changed, std::stop_token stop) {
    // The books changed so far still get their read state, whatever ends the run.
    const auto settings = parts_.settings->settings();
    const double threshold = settings ? settings->value(catalog::SettingKeys::readThreshold())
                                      : catalog::SettingKeys::readThreshold().defaultValue;
    std::string ignored;
    (void)applyReadProgress(changed, threshold, &ignored);
    // A stop leaves the status row alone, so it neither counts as a failure nor delays the next
    // run. The token is tested too, because a stop can surface as some other error.
    if (failure.cancelled || stop.stop_requested()) return std::unexpected(catalog::JobError::cancellation());

    const double now = parts_.now();
    catalog::DbResult<void> recorded;
    // An expired session is marked as such and gets no next-try time, since waiting can't mend it;
    // the other failures get a back-off.
    if (failure.amazon && failure.amazon->kind == AmazonSyncError::Kind::expired) {
        recorded = parts_.store->markExpired(failure.message, now);
    } else {
        const auto status = parts_.store->status();
        // The count is read before this failure is recorded, as backOff expects. An unreadable
        // status gives no count and so the one-hour wait.
        const auto earlier = status ? std::optional<std::int64_t>(status->failures) : std::nullopt;
        recorded = parts_.store->recordFailure(failure.message, now + backOff(earlier, failure.amazon), now);
    }
    if (!recorded) return std::unexpected(catalog::JobError(recorded.error()));
    return std::unexpected(catalog::JobError(failure.message));
}

// Doubles from one hour up to a day: 0 earlier failures give 3600 s, 1 gives 7200, 4 give 57600,
// and 5 would give 115200 but are held to 86400. The clamp to 30 keeps the power small.
double AmazonSync::backOff(std::optional<std::int64_t> earlierFailures, const std::optional<AmazonSyncError>& error) {
    double wait = 3600;
    if (earlierFailures) wait = std::min(86400.0, 3600.0 * std::exp2(static_cast<double>(std::clamp<std::int64_t>(*earlierFailures, 0, 30))));
    // The server's wait can only lengthen ours, never shorten it, and it may pass the one-day
    // limit applied above.
    if (error && error->kind == AmazonSyncError::Kind::unavailable && error->retryAfter && *error->retryAfter >= wait)
        wait = *error->retryAfter;
    return wait;
}

// Returns how many books ended as read. On failure it fills error and returns 0, so the caller has
// to look at error to tell that from no change.
std::int64_t AmazonSync::applyReadProgress(const std::set<std::int64_t>& changed, double threshold, std::string* error) {
    if (changed.empty()) return 0;
    const std::vector<std::int64_t> ids(changed.begin(), changed.end());  // ascending
    const auto changes = parts_.readStates->applyProgress(ids, parts_.now(), threshold);
    if (!changes) {
        *error = changes.error().description();
        return 0;
    }
    // Changes to another state are applied as well, but only those that end as read are counted
    // and passed to markedRead, which isn't called with an empty list.
    std::vector<catalog::ReadStateChange> read;
    for (const auto& change : *changes)
        if (change.after.state == catalog::ReadState::read) read.push_back(change);
    if (!read.empty()) parts_.markedRead(read);
    return static_cast<std::int64_t>(read.size());
}

// Samples and unmatched titles are passed over and don't use up a number. A title is kept if it is
// new, was never checked, has a different listed fraction or is among the first 10 that count.
// With a cap of 40 the walk ends once 40 are chosen; later titles wait for another run.
std::vector<catalog::AmazonListed> AmazonSync::titlesToCheck(
    const std::vector<catalog::AmazonListed>& listed, const std::unordered_map<std::string, catalog::AmazonTitle>& stored,
    int cap) {
    std::vector<catalog::AmazonListed> chosen;
    std::size_t number = 0;
    for (const auto& title : listed) {
        if (!title.bookID || title.sample) continue;
        const auto n = number++;
        const auto before = stored.find(title.asin);
        const bool keep = stored.empty() || before == stored.end() || n < 10 || !before->second.checkedAt ||
                          before->second.listFraction != title.listFraction;
        if (!keep) continue;
        if (static_cast<int>(chosen.size()) >= cap) break;
        chosen.push_back(title);
    }
    return chosen;
}

// The marked part is left out at 0, so one matched title without changes reads "Amazon: 1 title, 1
// in Tomery, 0 updated".
std::string AmazonSync::summary(std::int64_t titles, std::int64_t matched, std::int64_t updated, std::int64_t marked,
                                const std::optional<std::string>& note) {
    std::string text = "Amazon: " + (titles == 1 ? std::string("1 title") : std::to_string(titles) + " titles");
    text += ", " + std::to_string(matched) + " in Tomery";
    text += ", " + std::to_string(updated) + " updated";
    if (marked >= 1) text += ", marked " + std::to_string(marked) + " read";
    if (note) text += ", " + *note;
    return text;
}

// Saves the credentials before the status row says signedIn, so a failed save leaves the row as it
// was.
std::expected<void, AmazonSyncFailure> AmazonSync::signIn(const libraryfs::AmazonCredentials& credentials) {
    if (auto saved = parts_.credentials->save(credentials); !saved)
        return std::unexpected(AmazonSyncFailure{saved.error(), saved.error().description()});
    if (auto set = parts_.store->setSession(catalog::AmazonSession::signedIn, parts_.now()); !set)
        return std::unexpected(AmazonSyncFailure{std::nullopt, set.error().description()});
    return {};
}

// Clears the credentials first. Should the row then fail to update, runAndWait and runIfDue still
// ask the credential store and don't rely on the row alone.
std::expected<void, AmazonSyncFailure> AmazonSync::signOut() {
    if (auto saved = parts_.credentials->save(std::nullopt); !saved)
        return std::unexpected(AmazonSyncFailure{saved.error(), saved.error().description()});
    if (auto set = parts_.store->setSession(catalog::AmazonSession::signedOut, parts_.now()); !set)
        return std::unexpected(AmazonSyncFailure{std::nullopt, set.error().description()});
    return {};
}

// Tries the credentials with one request for the first library page. Nothing is saved and no
// status is written, so a caller can test a session before signIn.
std::expected<void, AmazonSyncFailure> AmazonSync::checkSignIn(const libraryfs::AmazonCredentials& credentials,
                                                               catalog::AmazonStore store) {
    const auto reader = parts_.makeReader ? parts_.makeReader(credentials, store) : nullptr;
    if (!reader) return std::unexpected(AmazonSyncFailure{AmazonSyncError::noReader(), AmazonSyncError::noReader().description()});
    if (const auto page = reader->libraryPage(std::nullopt); !page) {
        const auto failure = Failure::of(page.error());
        return std::unexpected(AmazonSyncFailure{failure.amazon, failure.message});
    }
    return {};
}

bool AmazonSync::runIfDue(std::stop_token stop) {
    const auto settings = parts_.settings->settings();
    if (!settings || !settings->value(catalog::SettingKeys::amazonSync())) return false;
    const auto status = parts_.store->status();
    if (!status || status->session != catalog::AmazonSession::signedIn) return false;
    if (!parts_.credentials->load()) return false;
    const double now = parts_.now();
    // A recorded error lifts the six-hour rule, leaving the next-try time in charge: after a first
    // failure the retry can come after 1 hour instead of 6. Without an error, a sync 5 hours ago
    // (18000 s) is too recent.
    const bool interval = !status->lastSyncAt || now - *status->lastSyncAt >= syncInterval || status->lastError;
    const bool nextTry = !status->nextSyncAt || now >= *status->nextSyncAt;
    if (!interval || !nextTry) return false;
    return run({}, stop);
}

void AmazonSync::runSchedule(std::chrono::steady_clock::duration firstDelay, std::stop_token stop) {
    AmazonSchedule{*this, *parts_.jobs}.run(firstDelay, stop);
}

// Results of pause are ignored because the loop tests the stop token itself. A stop during the
// first delay means the loop body isn't entered.
void AmazonSchedule::run(std::chrono::nanoseconds firstDelay, std::stop_token stop) const {
    const auto& pause = sync.parts().pause;
    pause(firstDelay, stop);
    while (!stop.stop_requested()) {
        // If the job store can't tell whether a job runs, the schedule goes ahead as though none
        // did.
        const auto busy = jobs.isRunning();
        if (busy && *busy) {
            pause(std::chrono::seconds(60), stop);
            continue;
        }
        // Blocks for the whole run, so the hour's wait starts when the run has ended.
        sync.runIfDue(stop);
        pause(std::chrono::hours(1), stop);
    }
}

}  // namespace tomery::readingsync
