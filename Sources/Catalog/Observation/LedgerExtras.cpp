/*
 * Builds, by book id, the short texts for owners, devices and reading progress, and delivers them
 * anew as the catalog changes. fetch runs four queries on one connection, gathers their rows in
 * maps by book and turns these into text at the end. LedgerExtrasRequest joins the regions of the
 * same four queries, so its region covers what fetch reads. observe wraps that request in a
 * QueryObservation and passes results through the scheduler to the sink, until the handle ends or
 * an error arrives.
 */
#include "Catalog/Observation/LedgerExtras.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <set>
#include <fmt/format.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace tomery::catalog {

namespace {

// The order matters: fetch appends names per book as rows come, so the user's own entry leads and
// the others follow by name.
constexpr std::string_view ownersSQL =
    "SELECT \"bookOwners\".\"bookID\" AS \"bookID\", \"people\".\"name\" AS \"name\", \"people\".\"isSelf\" AS "
    "\"isSelf\"\nFROM \"bookOwners\" JOIN \"people\" ON \"people\".\"id\" = \"bookOwners\".\"personID\"\n"
    "ORDER BY \"bookOwners\".\"bookID\", \"people\".\"isSelf\" DESC, \"people\".\"name\" COLLATE NOCASE";
// DISTINCT gives one row for a device that holds a book in several rows; rows matched to no book
// are left out.
constexpr std::string_view onDeviceSQL =
    "SELECT DISTINCT \"deviceBooks\".\"bookID\" AS \"bookID\", \"devices\".\"id\" AS \"deviceID\", "
    "\"devices\".\"name\" AS \"name\"\nFROM \"deviceBooks\" JOIN \"devices\" ON \"devices\".\"id\" = "
    "\"deviceBooks\".\"deviceID\"\nWHERE \"deviceBooks\".\"bookID\" IS NOT NULL";
constexpr std::string_view waitingSQL =
    "SELECT \"deviceQueue\".\"bookID\" AS \"bookID\", \"devices\".\"id\" AS \"deviceID\", \"devices\".\"name\" AS "
    "\"name\"\nFROM \"deviceQueue\" JOIN \"devices\" ON \"devices\".\"id\" = \"deviceQueue\".\"deviceID\"";
// A book with several progress rows counts with its furthest one: 0.2 and 0.6 give 0.6.
constexpr std::string_view progressSQL =
    "SELECT \"bookID\", max(\"fraction\") AS \"fraction\" FROM \"readingProgress\" GROUP BY \"bookID\"";

// A collator per thread: numeric, case ignored, the user's locale.
const icu::Collator* deviceNameCollator() {
    // Built once per thread, so no collator is shared between threads. A failed creation is kept
    // as null, and sortedDeviceNames then compares by case folding.
    thread_local std::unique_ptr<icu::Collator> collator = [] {
        UErrorCode status = U_ZERO_ERROR;
        // The C locale reaches ICU as en_US_POSIX, whose collation is code point order: use the root order there.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) return std::unique_ptr<icu::Collator>();
        // Digits compare as numbers, so "Reader 2" comes before "Reader 10".
        c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        // Secondary strength ignores case but still tells accents apart.
        c->setStrength(icu::Collator::SECONDARY);
        return c;
    }();
    return collator.get();
}

std::string joined(const std::vector<std::string>& names) { return fmt::format("{}", fmt::join(names, ", ")); }

DbResult<void> readDevices(Connection& connection, std::string_view sql,
                           const std::function<void(std::int64_t, std::int64_t, std::string)>& add) {
    return connection.forEachRow(sql, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("bookID");
        if (!book) return std::unexpected(book.error());
        auto device = row.get<std::int64_t>("deviceID");
        if (!device) return std::unexpected(device.error());
        auto name = row.get<std::string>("name");
        if (!name) return std::unexpected(name.error());
        add(*book, *device, std::move(*name));
        return {};
    });
}

}  // namespace

std::string LedgerExtras::progressText(double fraction) {
    // Tested before rounding, so 0.986 shows as "99%" and 0.99 already as "Done".
    if (fraction >= 0.99) return "Done";
    return fmt::format("{}%", std::llround(fraction * 100));
}

std::vector<std::string> LedgerExtras::sortedDeviceNames(const Names& names) {
    std::vector<std::pair<std::int64_t, icu::UnicodeString>> entries;
    for (const auto& [id, name] : names)
        entries.emplace_back(id, icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), (int32_t)name.size())));
    const icu::Collator* collator = deviceNameCollator();
    std::stable_sort(entries.begin(), entries.end(), [&](const auto& a, const auto& b) {
        UErrorCode status = U_ZERO_ERROR;
        const auto order = collator ? collator->compare(a.second, b.second, status)
                                    : static_cast<UCollationResult>(a.second.caseCompare(b.second, 0));
        if (order != UCOL_EQUAL) return order == UCOL_LESS;
        // Names that compare equal, such as "reader" and "Reader", go by device id, so their order
        // is fixed.
        return a.first < b.first;
    });
    std::vector<std::string> sorted;
    for (const auto& [id, text] : entries) {
        std::string name;
        text.toUTF8String(name);
        sorted.push_back(std::move(name));
    }
    return sorted;
}

std::string LedgerExtras::devicesText(const Names& onDevice, const Names& waiting) {
    const std::string on = joined(sortedDeviceNames(onDevice));
    const std::string wait = joined(sortedDeviceNames(waiting));
    // With "A" on a device list and "B" waiting the text is "A, waiting · B"; with "B" alone it is
    // "Waiting · B".
    if (on.empty() && wait.empty()) return {};
    if (wait.empty()) return on;
    if (on.empty()) return "Waiting \u00B7 " + wait;
    return on + ", waiting \u00B7 " + wait;
}

DbResult<LedgerExtras::Map> LedgerExtras::fetch(Connection& connection) {
    std::map<std::int64_t, std::vector<std::string>> owners;
    auto status = connection.forEachRow(ownersSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("bookID");
        if (!book) return std::unexpected(book.error());
        auto isSelf = row.get<bool>("isSelf");
        if (!isSelf) return std::unexpected(isSelf.error());
        if (*isSelf) {
            owners[*book].push_back("You");
            return {};
        }
        auto name = row.get<std::string>("name");
        if (!name) return std::unexpected(name.error());
        owners[*book].push_back(std::move(*name));
        return {};
    });
    if (!status) return std::unexpected(status.error());

    std::map<std::int64_t, Names> onDevice, waiting;
    status = readDevices(connection, onDeviceSQL, [&](std::int64_t book, std::int64_t device, std::string name) {
        onDevice[book][device] = std::move(name);
    });
    if (!status) return std::unexpected(status.error());
    status = readDevices(connection, waitingSQL, [&](std::int64_t book, std::int64_t device, std::string name) {
        auto on = onDevice.find(book);
        // A queued book that the device already holds isn't waiting: with book 7 on device 1 and
        // queued for 1 and 2, only device 2 is kept. This needs onDevice filled first, so the two
        // reads can't change places.
        if (on != onDevice.end() && on->second.contains(device)) return;
        waiting[book][device] = std::move(name);
    });
    if (!status) return std::unexpected(status.error());

    std::map<std::int64_t, double> progress;
    status = connection.forEachRow(progressSQL, {}, [&](const Row& row) -> DbResult<void> {
        auto book = row.get<std::int64_t>("bookID");
        if (!book) return std::unexpected(book.error());
        auto fraction = row.get<double>("fraction");
        if (!fraction) return std::unexpected(fraction.error());
        progress[*book] = *fraction;
        return {};
    });
    if (!status) return std::unexpected(status.error());

    Map map;
    for (const auto& [book, names] : owners) map[book].owners = joined(names);
    static const Names none;
    std::set<std::int64_t> deviceBooks;
    for (const auto& [book, _] : onDevice) deviceBooks.insert(book);
    for (const auto& [book, _] : waiting) deviceBooks.insert(book);
    for (auto book : deviceBooks) {
        auto on = onDevice.find(book);
        auto wait = waiting.find(book);
        map[book].devices =
            devicesText(on == onDevice.end() ? none : on->second, wait == waiting.end() ? none : wait->second);
    }
    // Indexing adds the entry when absent, so a book with progress alone is in the result; one
    // with no owner, device or progress isn't.
    for (const auto& [book, fraction] : progress) map[book].progress = progressText(fraction);
    return map;
}

// The union makes a change in one query's tables enough to refresh the whole, including a renamed
// person or device.
DbResult<DatabaseRegion> LedgerExtrasRequest::region(Connection& connection) const {
    DatabaseRegion region;
    for (auto sql : {ownersSQL, onDeviceSQL, waitingSQL, progressSQL}) {
        auto part = statementRegion(connection, sql);
        if (!part) return part;
        region.formUnion(*part);
    }
    return region;
}

ObservationHandle LedgerExtras::observe(std::weak_ptr<DatabasePool> database, ObservationRuntime runtime,
                                        OffMainScheduler scheduler, Sink sink) {
    using Observation = QueryObservation<LedgerExtrasRequest>;
    // Shared by the delivery callback and the handle. The observation is weak here because its
    // callback holds this object, and a strong pointer would form a cycle that keeps both alive.
    struct Ending {
        std::atomic<bool> ended = false;
        std::weak_ptr<Observation> observation;
    };
    auto ending = std::make_shared<Ending>();
    auto observation = Observation::make(
        LedgerExtrasRequest{}, std::move(database), nullptr, 0, std::move(runtime),
        [ending, scheduler, sink = std::move(sink)](const Observation::Result& result, ObservationDelivery) {
            scheduler.schedule([ending, sink, result] {
                // Checked when the scheduled work runs, not when it is queued, so a result still
                // waiting at the end is dropped.
                if (ending->ended) return;
                sink(result);
                if (!result) {
                    ending->ended = true;
                    if (auto o = ending->observation.lock()) o->cancel();
                }
            });
        });
    // Set before start, so that even a first result that is an error finds the observation to
    // cancel.
    ending->observation = observation;
    observation->start();
    return ObservationHandle([ending, observation] {
        // The flag goes up before the cancel, which stops new results; a sink call already past
        // its check may still finish.
        ending->ended = true;
        observation->cancel();
    });
}

}  // namespace tomery::catalog
