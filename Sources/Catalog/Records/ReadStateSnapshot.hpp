#pragma once
// One book's read state as a plain value, and the two rules that move it: by hand and by reading progress.
#include "Catalog/Records/HashCombine.hpp"
#include "Catalog/Records/ReadState.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tomery::catalog {

struct ReadStateSnapshot {
    std::int64_t bookID = 0;
    ReadState state = ReadState::unread;
    std::optional<double> startedAt;   // seconds since 1970
    std::optional<double> finishedAt;  // seconds since 1970
    bool byHand = false;

    // The state set by hand at `now`: unread forgets both times; reading keeps the start (else `now`) and has no
    // finish; read keeps the start (else `now`) and keeps the finish only when it was read already (else `now`).
    ReadStateSnapshot handSet(ReadState newState, double now) const;
    // What reading progress makes of the state, or none when it changes nothing. Progress only moves forward and
    // leaves a hand-set state alone: at or above `threshold` percent an unfinished book becomes read, below it an
    // unread book becomes reading. The progress time is `readAt`, else `now`.
    std::optional<ReadStateSnapshot> progressed(double fraction, std::optional<double> readAt, double threshold,
                                                double now) const;

    bool operator==(const ReadStateSnapshot&) const = default;

    // {"bookID", "state" (0, 1 or 2), "startedAt"?, "finishedAt"?, "byHand"}; the times only when present.
    nlohmann::ordered_json toJSON() const;
    // A missing or null "startedAt"/"finishedAt" reads as absent; the other keys are required.
    static std::expected<ReadStateSnapshot, std::string> fromJSON(const nlohmann::json& json);
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::ReadStateSnapshot> {
    std::size_t operator()(const tomery::catalog::ReadStateSnapshot& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.bookID)
            .add(v.state)
            .add(v.startedAt)
            .add(v.finishedAt)
            .add(v.byHand)
            .value();
    }
};
