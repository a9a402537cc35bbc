#pragma once
// Asks its sources one after another and answers with the first answer that has volumes. An empty answer or a
// failure moves on to the next source (each failure passed over is logged); the last source's answer or error is
// the chain's. A stop ends the chain at once.
#include "SeriesWatch/ReleaseSource.hpp"

#include <memory>
#include <vector>

namespace tomery::serieswatch {

class FirstAnswering final : public ReleaseSource {
public:
    explicit FirstAnswering(std::vector<std::shared_ptr<const ReleaseSource>> sources);

    std::string name() const override;  // the sources' names joined by ", "
    LookupResult lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const override;

private:
    std::vector<std::shared_ptr<const ReleaseSource>> sources_;
};

}  // namespace tomery::serieswatch
