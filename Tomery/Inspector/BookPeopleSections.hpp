#pragma once
// The inspector's people sections of one book, below its details: "Belongs to", "Reading" and "Devices", one below the
// other. It follows the book's read state and the built-in reader's position itself (the same observations the
// inspector holds) and hands them to the reading section. GUI thread only.
#include "BelongsToSection.hpp"
#include "BookDevicesSection.hpp"
#include "PeopleSectionsEnvironment.hpp"
#include "ReadingSection.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"

#include <QWidget>

namespace tomery::app {

class BookPeopleSections : public QWidget {
    Q_OBJECT
public:
    BookPeopleSections(std::int64_t id, PeopleSectionsEnvironment environment, QWidget* parent = nullptr);
    ~BookPeopleSections() override;

    BelongsToSection* belongsTo() const { return belongsTo_; }
    ReadingSection* reading() const { return reading_; }
    BookDevicesSection* devices() const { return devices_; }

private:
    void follow();

    std::int64_t id_;
    PeopleSectionsEnvironment environment_;
    BelongsToSection* belongsTo_ = nullptr;
    ReadingSection* reading_ = nullptr;
    BookDevicesSection* devices_ = nullptr;
    catalog::ObservationHandle bookHandle_;
    catalog::ObservationHandle positionHandle_;
};

}  // namespace tomery::app
