#pragma once
// A release source answers, for one followed series, with the volumes it knows of. Sources are immutable after
// creation and may be asked from any thread; a source that knows nothing of a series answers with no volumes, never
// with an error.
#include "Catalog/Records/SeriesLookup.hpp"
#include "Catalog/Records/SourceAnswer.hpp"

#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

namespace tomery::serieswatch {

// The failures a source reports in its own name; their messages are what the person reads.
struct ReleaseSourceError {
    enum class Kind { unavailable, unreadable, failed, noSource };
    Kind kind = Kind::noSource;
    std::string source;
    int status = 0;      // unavailable
    std::string reason;  // failed

    static ReleaseSourceError unavailable(std::string source, int status) {
        return {Kind::unavailable, std::move(source), status, {}};
    }
    static ReleaseSourceError unreadable(std::string source) { return {Kind::unreadable, std::move(source), 0, {}}; }
    static ReleaseSourceError failed(std::string source, std::string reason) {
        return {Kind::failed, std::move(source), 0, std::move(reason)};
    }
    static ReleaseSourceError noSource() { return {}; }

    std::string message() const;
    bool operator==(const ReleaseSourceError&) const = default;
};

// Why a look-up gave no answer: a source's own error, another failure passed through unchanged (the transfer, the
// fixture file), or a stop.
struct LookupError {
    enum class Kind { source, other, cancelled };
    Kind kind = Kind::other;
    ReleaseSourceError sourceError;  // kind source
    std::string text;                // kind other

    LookupError() = default;
    LookupError(ReleaseSourceError error) : kind(Kind::source), sourceError(std::move(error)) {}
    static LookupError other(std::string text) {
        LookupError error;
        error.text = std::move(text);
        return error;
    }
    static LookupError cancelled() {
        LookupError error;
        error.kind = Kind::cancelled;
        return error;
    }

    bool isCancelled() const { return kind == Kind::cancelled; }
    std::string message() const;
    bool operator==(const LookupError&) const = default;
};

using LookupResult = std::expected<catalog::SourceAnswer, LookupError>;

class ReleaseSource {
public:
    virtual ~ReleaseSource() = default;
    // The source's display name, also the `source` of its answers and errors.
    virtual std::string name() const = 0;
    virtual LookupResult lookUp(const catalog::SeriesLookup& series, std::stop_token stop) const = 0;
};

// An answer of `source` with nothing in it.
catalog::SourceAnswer emptyAnswer(std::string source);

}  // namespace tomery::serieswatch
