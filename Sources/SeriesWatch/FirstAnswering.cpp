/*
 * Walks the sources in their given order, one call at a time on the caller's thread. Nothing is
 * remembered between look-ups, so each one starts again at the first source.
 */
#include "SeriesWatch/FirstAnswering.hpp"

#include "Metadata/CoreLog.hpp"

namespace tomery::serieswatch {

FirstAnswering::FirstAnswering(std::vector<std::shared_ptr<const ReleaseSource>> sources)
    : sources_(std::move(sources)) {}

std::string FirstAnswering::name() const {
    std::string joined;
    for (const auto& source : sources_) {
        if (!joined.empty()) joined += ", ";
        joined += source->name();
    }
    return joined;
}

LookupResult FirstAnswering::lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const {
    if (sources_.empty()) return std::unexpected(ReleaseSourceError::noSource());
    for (std::size_t i = 0; i < sources_.size(); ++i) {
        const bool last = i + 1 == sources_.size();
        auto answer = sources_[i]->lookUp(series, stop);
        if (answer) {
            // An empty answer from the last source still counts as success, even when an earlier
            // source failed.
            if (!answer->volumes.empty() || last) return answer;
            continue;
        }
        // The stop is checked beside the error, so a source that reports a stop as an ordinary
        // failure doesn't send the chain on.
        if (answer.error().isCancelled() || stop.stop_requested()) return std::unexpected(LookupError::cancelled());
        if (last) return answer;
        metadata::logMessage(metadata::LogLevel::info, "org.quennet.tomery.releases",
                             "Asking the next source for “" + series.name + "”: " + answer.error().message());
    }
    return std::unexpected(ReleaseSourceError::noSource());  // not reached
}

}  // namespace tomery::serieswatch
