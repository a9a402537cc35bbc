/*
 * Turns a request to copy, or the arrival of a device, into copied files, catalog rows and one
 * line of text for the job. copyToDevice goes through copyNow or leaves the books in the queue;
 * deviceConnected and copyWaiting empty that queue through copyQueued. These routes meet in
 * copyBooks, which expects a job that its caller has started and will finish. Its entries come
 * back as titles with an outcome or a failure, and the callers count them and pick the wording.
 * Ejecting comes last, after the job is finished, and only when something was copied.
 */
#include "LibraryFS/Files/DeviceSender.hpp"

#include "Metadata/WallClock.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "Metadata/EPUBFile.hpp"

#include <chrono>
#include <cstddef>
#include <unordered_set>

namespace tomery::libraryfs {

using catalog::SettingKeys;

namespace {

double now() {
    return metadata::secondsNow();
}

// "1 book", "2 books", counts without grouping.
std::string bookCount(std::int64_t count, std::string_view between = {}) {
    // With a word between, (1, "waiting") gives "1 waiting book" and (2, "waiting") "2 waiting
    // books"; zero takes the plural.
    std::string text = std::to_string(count) + " ";
    if (!between.empty()) text.append(between).push_back(' ');
    return text + (count == 1 ? "book" : "books");
}

std::string inQuotes(const std::string& title) { return "\u201C" + title + "\u201D"; }

// Leaves out the noun, so the same words fit one book and several.
std::string couldntBeCopied(std::int64_t count) { return std::to_string(count) + " couldn\u2019t be copied"; }

// "“Title”: why" for a book whose copy failed.
std::string failureLine(const DeviceSender::Copied& entry) {
    return inQuotes(entry.title) + ": " + entry.failure.value_or("it couldn\u2019t be copied");
}

std::string joinedLines(const std::vector<std::string>& lines) {
    std::string text;
    // The separator depends on the text so far, so the first line gets none; the lines joined here
    // come from failureLine and are never empty.
    for (const auto& line : lines) text += (text.empty() ? "" : "; ") + line;
    return text;
}

// Takes a failed copy (no outcome) and a book that was already there alike as not copied; callers
// that must tell them apart test the outcome first.
bool isCopied(const std::optional<KindleCopier::Outcome>& outcome) {
    return outcome && outcome->kind != KindleCopier::Outcome::Kind::alreadyThere;
}

}  // namespace

// Texts

std::vector<catalog::ReadStateChange> DeviceSender::Connection::markedRead() const {
    std::vector<catalog::ReadStateChange> read;
    for (const auto& change : readChanges)
        if (change.after.state == catalog::ReadState::read) read.push_back(change);
    return read;
}

std::string DeviceSender::Connection::summary() const {
    // A device that is new or has no owner gets the question alone; counts gathered during the
    // connection don't show in its line.
    if (isNew || !device.personID) return "New device " + device.name + " connected. Whose is it?";
    std::vector<std::string> parts;
    if (progressed > 0) parts.push_back("progress for " + bookCount(progressed));
    if (const auto read = static_cast<std::int64_t>(markedRead().size()); read > 0)
        parts.push_back("marked " + bookCount(read) + " read");
    if (assigned && !assigned->summary.empty()) {
        std::string batch = assigned->summary;
        // The batch's own sentence lands in the middle of this one, so its capital goes: 'G' (71)
        // becomes 71 - 65 + 97 = 103, 'g'. A first byte outside A to Z stays, which leaves UTF-8
        // letters whole.
        if (batch[0] >= 'A' && batch[0] <= 'Z') batch[0] = static_cast<char>(batch[0] - 'A' + 'a');
        parts.push_back(std::move(batch));
    }
    if (copied > 0) parts.push_back("copied " + bookCount(copied, "waiting"));
    if (failedCopies > 0)
        parts.push_back(couldntBeCopied(failedCopies) +
                        (copyFailures.empty() ? std::string() : " (" + joinedLines(copyFailures) + ")"));
    // Held books come from the queue's separate list and were not tried. With failedCopies 1 and
    // held 2 the line ends "1 couldn’t be copied (…), 2 waiting books aren’t its owner’s: copy
    // them with Copy to Device."
    if (held > 0)
        parts.push_back(std::to_string(held) + " waiting " + (held == 1 ? "book isn\u2019t" : "books aren\u2019t") +
                        " its owner\u2019s: copy " + (held == 1 ? "it" : "them") + " with Copy to Device");
    if (parts.empty()) return device.name + ": nothing new.";
    std::string text = device.name + ": ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
    return text + ".";
}

// A file name setting other than `title` falls to the title and author style.
KindleCopier::Options DeviceSender::copyOptions(const catalog::LibrarySettings& settings) {
    return {.writeDetails = settings.value(SettingKeys::deviceWriteDetails()),
            .naming = settings.value(SettingKeys::deviceFileName()) == catalog::DeviceFileName::title
                          ? KindleCopier::NameStyle::title
                          : KindleCopier::NameStyle::titleAuthor};
}

std::string DeviceSender::copyJobTitle(std::int64_t count, const std::string& deviceName) {
    return "Copying " + bookCount(count) + " to " + deviceName;
}

std::string DeviceSender::copySummary(std::int64_t copied, std::int64_t alreadyThere, const std::string& deviceName,
                                      const std::optional<std::string>& title, std::int64_t failed) {
    std::string text;
    // With a title, `copied` is expected to be 0 or 1, and 0 reads as "was already on". A single
    // book that failed would get that wording too, so copyNow reports its failure reason instead
    // of this text.
    if (title)
        text = inQuotes(*title) + (copied == 1 ? " is on " : " was already on ") + deviceName;
    else {
        text = "Copied " + bookCount(copied) + " to " + deviceName;
        // Without a title the parts add up: 2 copied, 1 there and 1 failed give "Copied 2 books to
        // Kindle, 1 already there, 1 couldn’t be copied".
        if (alreadyThere > 0) text += ", " + std::to_string(alreadyThere) + " already there";
    }
    if (failed > 0) text += ", " + couldntBeCopied(failed);
    return text;
}

// Copy to Device

std::expected<DeviceSender::Sent, catalog::DeviceStore::Error> DeviceSender::copyToDevice(
    const std::vector<std::int64_t>& books, std::int64_t device, const std::optional<MountedDevice>& mounted,
    bool confirmed, std::stop_token stop) const {
    // Books that are gone are skipped by the copy loop and left out by the queue; the others still go.
    if (!confirmed) {
        // One book of another owner holds back the whole request: nothing has been copied or
        // queued when the question goes out, so the caller can repeat the same call with
        // `confirmed` set.
        auto others = parts_.devices->booksOwnedByOthers(books, device);
        if (!others) return std::unexpected(others.error());
        if (!others->empty()) return Sent::needsConfirmation(std::move(*others));
    }
    auto row = parts_.devices->device(device);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(catalog::DeviceStore::Failure::noSuchDevice(device));
    const auto& found = **row;

    // The serial must match so that books meant for one device don't land on another that happens
    // to be plugged in. A device that is gone by now falls through to the queue.
    if (mounted && mounted->serial == found.serial && mounted->isMounted())
        return Sent::copied(copyNow(books, *mounted, found, stop));

    // The queue is given the id of the device's present owner rather than a yes or no. It is none
    // when nothing was confirmed, and also when the device has no owner.
    const auto confirmation = confirmed ? found.personID : std::nullopt;
    auto queued = parts_.devices->queueBooks(books, device, confirmation, now());
    if (!queued) return std::unexpected(queued.error());
    return Sent::queued(std::move(*queued));
}

std::vector<std::optional<KindleCopier::Outcome>> DeviceSender::copyNow(const std::vector<std::int64_t>& books,
                                                                        const MountedDevice& mounted,
                                                                        const catalog::Device& device,
                                                                        std::stop_token stop) const {
    // The number asked for, gone books included, since copyBooks reports progress by position in
    // this same list.
    const auto requested = static_cast<std::int64_t>(books.size());
    std::string title = copyJobTitle(requested, device.name);
    // A single book is named in the job's title; if its row can't be read, the counted title
    // stays.
    if (books.size() == 1)
        if (auto book = parts_.books->book(books.front()); book && *book)
            title = "Copying " + inQuotes((*book)->title) + " to " + device.name;

    // Without a job nothing is copied, and the caller gets an empty list of outcomes.
    const auto job = parts_.jobs->start(title, requested);
    if (!job) return {};

    const auto entries = copyBooks(books, mounted, device, *job, 0, stop);
    std::int64_t copied = 0, failed = 0, alreadyThere = 0;
    std::vector<std::string> failures;
    bool full = false;
    for (const auto& entry : entries) {
        if (!entry.outcome) {
            ++failed;
            failures.push_back(failureLine(entry));
            full = full || entry.deviceFull;
        } else if (isCopied(entry.outcome)) {
            ++copied;
        } else {
            ++alreadyThere;
        }
    }

    // Entries can be empty for one requested book, when it is gone or a stop came first; the
    // counted wording is used then.
    const bool single = books.size() == 1 && !entries.empty();
    auto detail = copySummary(copied, alreadyThere, device.name,
                              single ? std::optional(entries.front().title) : std::nullopt, failed);
    // Every book that failed is named with its reason; a device that ran out of room fails the job.
    if (!failures.empty()) detail += ": " + joinedLines(failures);
    // The second argument of finish fails the job, the third is the detail of one that succeeded.
    // Of 3 books with 1 failed the job succeeds and names the failure; it fails if that book found
    // the device full, or if all 3 failed. The test for empty entries matters: 0 failed of 0 would
    // otherwise pass for a complete failure.
    if (single && failed == 1 && entries.front().failure)
        (void)parts_.jobs->finish(*job, entries.front().failure);
    else if (!entries.empty() && (full || failed == static_cast<std::int64_t>(entries.size())))
        (void)parts_.jobs->finish(*job, detail);
    else
        (void)parts_.jobs->finish(*job, std::nullopt, detail);

    if (copied > 0) ejectIfAsked(mounted);

    // Follows the entries, not the request: a skipped book has no element, so an index here
    // needn't match the index in `books`.
    std::vector<std::optional<KindleCopier::Outcome>> outcomes;
    outcomes.reserve(entries.size());
    for (const auto& entry : entries) outcomes.push_back(entry.outcome);
    return outcomes;
}

// The copy loop shared by every copy

std::vector<DeviceSender::Copied> DeviceSender::copyBooks(const std::vector<std::int64_t>& books,
                                                          const MountedDevice& mounted,
                                                          const catalog::Device& device, std::int64_t job,
                                                          std::int64_t progressBase, std::stop_token stop) const {
    // Read once for the whole run, so a setting changed meanwhile doesn't give the books of one
    // run different names or details.
    const auto settings = parts_.settings->settings();
    if (!settings) return {};
    const auto options = copyOptions(*settings);

    std::vector<Copied> entries;
    for (std::size_t i = 0; i < books.size(); ++i) {
        if (stop.stop_requested()) break;
        const auto id = books[i];
        const auto book = parts_.books->book(id);
        // A book that can't be read, has no row or is marked deleted leaves no entry, so it counts
        // neither as copied nor as failed.
        if (!book || !*book || (*book)->deletedAt) continue;
        const auto& record = **book;
        const std::filesystem::path file(record.path);

        // Opening the EPUB for its cover is worth it only when details are written; a cover that
        // can't be read doesn't stop the copy.
        std::optional<std::string> cover;
        if (options.writeDetails)
            if (auto read = metadata::EPUBFile::readCover(file); read) cover = std::move(*read);

        // Starts with neither outcome nor failure; each branch below sets exactly one of them,
        // which the callers' counting relies on.
        Copied entry{record.title, std::nullopt, std::nullopt};
        if (!parts_.copier) {
            entry.failure = KindleCopier::Failure::noConverter().description();
        } else if (auto copy = parts_.copier->copy(file, record.metadata(), cover, mounted, options, stop); !copy) {
            entry.failure = copy.error().description();
            // Kept apart from the text because a full device fails the job even when other books
            // arrived. The loop still goes on to the next book.
            entry.deviceFull = copy.error().kind == KindleCopier::Error::Kind::failure &&
                               copy.error().failure.kind == KindleCopier::Failure::Kind::notEnoughSpace;
        } else {
            // The outcome is set only after the catalog has taken the copy, so a file whose record
            // failed is reported as a failure. The location is stored relative to the device, as
            // the mount point can change.
            const auto recorded = parts_.devices->recordCopy(id, device.id, mounted.relativePath(copy->location),
                                                             now());
            if (!recorded) {
                entry.failure = recorded.error().description();
            } else if (*recorded) {
                entry.outcome = *copy;
            } else {
                (void)parts_.devices->unqueueBook({id}, device.id);
                // The catalog answered, but with false. The book has also been taken off the
                // queue, so it isn't picked up as waiting again.
                entry.failure = "A different book named " + inQuotes(record.title) + " is already on " + device.name;
            }
        }
        // Progress follows the position in `books`, not the number of entries: with a base of 2
        // the third book reports 5, even if the second was skipped.
        entries.push_back(std::move(entry));
        (void)parts_.jobs->progress(job, progressBase + static_cast<std::int64_t>(i) + 1);
    }
    return entries;
}

// Settings that can't be read count as not asked. The mount is tested again because the device may
// have been pulled out since the last copy.
void DeviceSender::ejectIfAsked(const MountedDevice& mounted) const {
    const auto settings = parts_.settings->settings();
    if (!settings || !settings->value(SettingKeys::deviceEject())) return;
    if (mounted.isMounted()) mounted.eject(parts_.eject);
}

// Connections and the queue

std::optional<DeviceSender::Connection> DeviceSender::deviceConnected(const MountedDevice& mounted,
                                                                      const Recorded& recorded,
                                                                      std::stop_token stop) const {
    // Comes before anything is written, so with unreadable settings the connection isn't recorded
    // at all.
    const auto settings = parts_.settings->settings();
    if (!settings) return std::nullopt;
    const bool readProgress = settings->value(SettingKeys::deviceReadProgress());

    const auto connected = parts_.devices->recordConnection(mounted.serial, mounted.kind, mounted.model, now());
    if (!connected) return std::nullopt;
    const auto& device = connected->device;
    // The callback may be empty. It runs before the slow work, so the caller knows the device
    // while its books are still being read.
    if (recorded) recorded(device.id);
    // What copies cut short left on the device (the device pulled, the app killed) goes as soon as it is seen.
    if (parts_.copier) (void)parts_.copier->removeLeftovers(mounted);

    // Three steps: listing the books, recording them, and the queue. copyQueued replaces the total
    // once it finds waiting books: two of them make it 2 + 2 = 4, and they report 3 and 4.
    const auto job = parts_.jobs->start("Reading " + device.name, 3);
    if (!job) return std::nullopt;

    // Without a driver for its kind the device counts as holding no books, and the empty list is
    // still recorded.
    std::vector<catalog::FoundBook> found;
    if (const auto driver = parts_.finder.driver(mounted)) found = driver->books(mounted, stop);
    (void)parts_.jobs->progress(*job, 1);

    // A failure here doesn't end the connection: read states and waiting books still get their
    // turn, and the error is kept for finishing the job.
    const auto record = parts_.devices->recordBooks(device.id, found, readProgress,
                                                    settings->value(SettingKeys::deviceAssignOwners()), now());
    Connection connection;
    connection.device = device;
    connection.isNew = connected->isNew;
    if (record) {
        connection.books = record->books;
        connection.notInTomery = record->books - record->inTomery;
        connection.progressed = record->progressed;
        connection.assigned = record->assigned;
    } else {
        // The catalog gave no counts, so the number the driver found stands in; the other counts
        // stay 0.
        connection.books = static_cast<std::int64_t>(found.size());
    }

    // Must follow recordBooks, since the device's books are read back from the catalog. Those
    // without a catalog book have no id and are left out. A device without an owner is passed
    // over, as nobody's read states could change.
    if (readProgress && device.personID && parts_.readStates) {
        if (const auto onDevice = parts_.devices->deviceBooks(device.id)) {
            std::vector<std::int64_t> ids;
            for (const auto& book : *onDevice)
                if (book.bookID) ids.push_back(*book.bookID);
            if (auto changes = parts_.readStates->applyProgress(ids, now(),
                                                                settings->value(SettingKeys::readThreshold())))
                connection.readChanges = std::move(*changes);
        }
    }
    (void)parts_.jobs->progress(*job, 2);

    bool full = false;
    // Without an owner the queue isn't even looked at, so `held` stays 0.
    if (settings->value(SettingKeys::deviceCopyQueue()) && device.personID) {
        const auto counts = copyQueued(mounted, device, *job, 2, stop);
        full = counts.deviceFull;
        connection.copied = counts.copied;
        connection.failedCopies = counts.failed;
        connection.copyFailures = counts.failures;
        connection.held = counts.held;
    }

    // Books that couldn't be recorded are no "nothing new": the job says why it failed; so does a device that had
    // no room for the books waiting for it.
    if (record && full)
        (void)parts_.jobs->finish(*job, connection.summary());
    else if (record)
        (void)parts_.jobs->finish(*job, std::nullopt, connection.summary());
    else
        (void)parts_.jobs->finish(*job, record.error().description());

    if (connection.copied > 0) ejectIfAsked(mounted);
    return connection;
}

// Reads the queue again after each pass, so books queued during a long copy still go in the same
// run. The limit of five passes keeps a queue that goes on growing from holding the job open.
DeviceSender::QueueCounts DeviceSender::copyQueued(const MountedDevice& mounted, const catalog::Device& device,
                                                   std::int64_t job, std::int64_t progressBase,
                                                   std::stop_token stop) const {
    constexpr int passes = 5;
    QueueCounts counts;
    // Ids stay here whatever became of them, so a book that failed and is still queued isn't tried
    // twice in one run. Say pass one takes 7 and 8, and the queue then lists 8 and 9: pass two
    // copies 9 alone, and a third with nothing fresh ends the loop.
    std::unordered_set<std::int64_t> tried;
    std::int64_t total = progressBase;
    for (int pass = 0; pass < passes; ++pass) {
        if (stop.stop_requested()) break;
        const auto queue = parts_.devices->queuedCopies(device.id);
        if (!queue) break;
        // Replaced on each pass, not added up, since each reading lists the held books anew.
        counts.held = static_cast<std::int64_t>(queue->held.size());
        std::vector<std::int64_t> fresh;
        for (const auto id : queue->toCopy)
            if (tried.insert(id).second) fresh.push_back(id);
        if (fresh.empty()) break;
        // The new books' progress starts where the earlier passes ended: from a base of 2, two
        // books raise the total to 4, and one more in the next pass reports 5 of 5.
        const auto passBase = total;
        total += static_cast<std::int64_t>(fresh.size());
        (void)parts_.jobs->setTotal(job, total);
        for (const auto& entry : copyBooks(fresh, mounted, device, job, passBase, stop)) {
            if (!entry.outcome) {
                ++counts.failed;
                counts.failures.push_back(failureLine(entry));
                counts.deviceFull = counts.deviceFull || entry.deviceFull;
            } else if (isCopied(entry.outcome)) {
                // Books already on the device are counted neither here nor as failed.
                ++counts.copied;
            }
        }
    }
    return counts;
}

std::int64_t DeviceSender::copyWaiting(const MountedDevice& mounted, std::int64_t device,
                                       std::stop_token stop) const {
    const auto settings = parts_.settings->settings();
    if (!settings || !settings->value(SettingKeys::deviceCopyQueue())) return 0;
    const auto row = parts_.devices->device(device);
    if (!row || !*row) return 0;
    const auto& found = **row;
    // The row must belong to the volume at hand, and a device without an owner gets nothing from
    // the queue.
    if (!found.personID || found.serial != mounted.serial) return 0;
    const auto queue = parts_.devices->queuedCopies(device);
    // Checked before the job starts, so a call with nothing to copy leaves no job behind.
    if (!queue || queue->toCopy.empty()) return 0;

    // A first figure for the title and total; copyQueued reads the queue itself and sets the total
    // by what it finds.
    const auto count = static_cast<std::int64_t>(queue->toCopy.size());
    const auto job = parts_.jobs->start(copyJobTitle(count, found.name), count);
    if (!job) return 0;
    const auto counts = copyQueued(mounted, found, *job, 0, stop);
    // Passes 0 for the books already there because QueueCounts doesn't carry that number.
    auto detail = copySummary(counts.copied, 0, found.name, std::nullopt, counts.failed);
    if (!counts.failures.empty()) detail += ": " + joinedLines(counts.failures);
    // Some failures beside at least one copied book still make a finished job, unless the device
    // ran full.
    if (counts.deviceFull || (counts.copied == 0 && counts.failed > 0))
        (void)parts_.jobs->finish(*job, detail);
    else
        (void)parts_.jobs->finish(*job, std::nullopt, detail);
    if (counts.copied > 0) ejectIfAsked(mounted);
    return counts.copied;
}

}  // namespace tomery::libraryfs
