#pragma once
// The household as the people views follow it: every person with their book counts, the books of nobody, and every
// device with its owner, each an observed query delivered on the GUI thread; for a person's page also that one
// person's row. Empty lists until the first delivery, and always without queries (no library open). GUI thread only.
#include "Tomery/Common/SettingsContext.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/DeviceSummary.hpp"
#include "Catalog/Records/Person.hpp"
#include "Catalog/Records/PersonCount.hpp"

#include <QObject>

#include <optional>
#include <vector>

namespace tomery::app {

class PeopleQueries : public QObject {
    Q_OBJECT
public:
    // With `person`, also follows that person's row.
    explicit PeopleQueries(const SettingsContext& context, std::optional<std::int64_t> person = std::nullopt,
                           QObject* parent = nullptr);

    const std::vector<catalog::PersonCount>& people() const { return people_; }
    const std::vector<catalog::PersonCount>& nobody() const { return nobody_; }
    const std::vector<catalog::DeviceSummary>& devices() const { return devices_; }
    // The followed person once delivered; none before, or when no such person exists.
    const std::optional<catalog::Person>& person() const { return person_; }
    bool personDelivered() const { return personDelivered_; }

    // The devices whose owner is `id`, in the list's order (most recently seen first).
    std::vector<catalog::DeviceSummary> devicesOf(std::int64_t id) const;

signals:
    void changed();

private:
    template <class Record>
    catalog::ObservationHandle follow(const SettingsContext& context, std::string sql,
                                      std::function<void(std::vector<Record>)> take);

    std::vector<catalog::PersonCount> people_;
    std::vector<catalog::PersonCount> nobody_;
    std::vector<catalog::DeviceSummary> devices_;
    std::optional<catalog::Person> person_;
    bool personDelivered_ = false;
    std::vector<catalog::ObservationHandle> observations_;
};

}  // namespace tomery::app
