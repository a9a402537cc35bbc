/*
 * Turns look-up failures into the text shown for them; a source's own error goes through
 * LookupError to ReleaseSourceError, so its wording lives in one place.
 */
#include "SeriesWatch/ReleaseSource.hpp"

namespace tomery::serieswatch {

std::string ReleaseSourceError::message() const {
    switch (kind) {
        case Kind::unavailable: return source + " didn't answer (HTTP " + std::to_string(status) + ")";
        case Kind::unreadable: return source + " sent something Tomery can't read";
        case Kind::failed: return source + ": " + reason;
        // Leaves the switch for the shared text below, which names no source because this kind
        // carries none.
        case Kind::noSource: break;
    }
    return "This launch has no release source";
}

std::string LookupError::message() const {
    switch (kind) {
        case Kind::source: return sourceError.message();
        case Kind::cancelled: return "Cancelled";
        case Kind::other: break;
    }
    return text;
}

catalog::SourceAnswer emptyAnswer(std::string source) {
    catalog::SourceAnswer answer;
    answer.source = std::move(source);
    return answer;
}

}  // namespace tomery::serieswatch
