#pragma once
// The book table's three columns that book rows don't carry, as display texts: who owns each book, which e-readers
// hold it or wait for it, and how far it has been read. fetch() reads all of them in one read of four statements
// over whole tables (never one per book); a book has an entry only when one of the texts applies.
#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Observation/ObservedRequest.hpp"
#include "Catalog/Observation/OffMainScheduler.hpp"
#include "Catalog/Observation/QueryObservation.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tomery::catalog {

struct LedgerExtras {
    using Map = std::map<std::int64_t, LedgerExtras>;
    using Names = std::map<std::int64_t, std::string>;  // device id to name

    std::string owners;    // "You" first, then the other owners by name ignoring case, joined by ", "
    std::string devices;   // see devicesText
    std::string progress;  // the furthest progress: "Done", or a whole percentage and "%"

    static DbResult<Map> fetch(Connection& connection);
    // "Done" from 0.99 on; otherwise the percentage rounded half away from zero, then "%".
    static std::string progressText(double fraction);
    // The devices holding the book, then ", waiting · " and those it waits for ("Waiting · " when it is on none).
    static std::string devicesText(const Names& onDevice, const Names& waiting);
    // Names in the order a file manager sorts them (case ignored, digits by value), ties by the smaller id.
    static std::vector<std::string> sortedDeviceNames(const Names& names);

    // Keeps a map current: the first value, then a new one after every commit that touches the tables read and
    // changes a text, delivered on the main executor of `scheduler` in order. No gap, no user edits. A failure is
    // delivered and ends the observation. Destroying the handle ends it.
    using Sink = std::function<void(const ObservedResult<std::shared_ptr<const Map>>&)>;
    [[nodiscard]] static ObservationHandle observe(std::weak_ptr<DatabasePool> database, ObservationRuntime runtime,
                                                   OffMainScheduler scheduler, Sink sink);

    bool operator==(const LedgerExtras&) const = default;
};

// The observed request behind LedgerExtras::observe.
struct LedgerExtrasRequest : WholeFetchRequest<LedgerExtras::Map> {
    DbResult<DatabaseRegion> region(Connection& connection) const;
    DbResult<LedgerExtras::Map> fetch(Connection& connection) const { return LedgerExtras::fetch(connection); }
    bool operator==(const LedgerExtrasRequest&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::LedgerExtras> {
    std::size_t operator()(const tomery::catalog::LedgerExtras& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.owners).add(v.devices).add(v.progress).value();
    }
};

template <>
struct std::hash<tomery::catalog::LedgerExtrasRequest> {
    std::size_t operator()(const tomery::catalog::LedgerExtrasRequest&) const noexcept { return 0x1ed6e7; }
};
