/*
 * Keeps in-memory copies of several query results for the people views. The constructor starts one
 * observed query per list through follow(), and each delivery replaces the whole list it feeds
 * before changed() goes out. The queries deliver separately, so a slot on changed() can find one
 * list filled and another still empty.
 */
#include "PeopleQueries.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"

#include <string>

namespace tomery::app {

template <class Record>
catalog::ObservationHandle PeopleQueries::follow(const SettingsContext& context, std::string sql,
                                                 std::function<void(std::vector<Record>)> take) {
    using Request = catalog::FixedSQLRequest<Record>;
    // A failed result is dropped without a signal, so the rows of the last good delivery stay. The
    // rows are stored before changed() is emitted because its slots read them straight back.
    auto onValue = [this, take = std::move(take)](const ViewQueries::Result<Request>& result) {
        if (!result) return;
        take(**result);
        emit changed();
    };
    return context.queries->follow(context.queries->key(Request(std::move(sql)), context.queries->scheduler()),
                                   std::function<void(const ViewQueries::Result<Request>&)>(onValue),
                                   std::function<void(const ViewQueries::Result<Request>&)>(onValue));
}

PeopleQueries::PeopleQueries(const SettingsContext& context, std::optional<std::int64_t> person, QObject* parent)
    : QObject(parent) {
    if (!context.queries) return;
    observations_.push_back(follow<catalog::PersonCount>(
        context, std::string(catalog::PersonCount::peopleQuery),
        [this](std::vector<catalog::PersonCount> rows) { people_ = std::move(rows); }));
    observations_.push_back(follow<catalog::PersonCount>(
        context, std::string(catalog::PersonCount::nobodyQuery),
        [this](std::vector<catalog::PersonCount> rows) { nobody_ = std::move(rows); }));
    observations_.push_back(follow<catalog::DeviceSummary>(
        context, std::string(catalog::DeviceSummary::everyDeviceSQL),
        [this](std::vector<catalog::DeviceSummary> rows) { devices_ = std::move(rows); }));
    if (person) {
        observations_.push_back(follow<catalog::Person>(
            context, catalog::WindowQueries::person(*person),
            [this](std::vector<catalog::Person> rows) {
                // An empty person_ has two meanings, and this flag tells them apart: false means
                // nothing has arrived yet, true with no person means the query found no row for
                // that id.
                personDelivered_ = true;
                person_ = rows.empty() ? std::nullopt : std::optional<catalog::Person>(std::move(rows.front()));
            }));
    }
}

std::vector<catalog::DeviceSummary> PeopleQueries::devicesOf(std::int64_t id) const {
    std::vector<catalog::DeviceSummary> owned;
    // Devices without an owner match no id.
    for (const auto& device : devices_)
        if (device.personID && *device.personID == id) owned.push_back(device);
    return owned;
}

}  // namespace tomery::app
