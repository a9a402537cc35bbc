/*
 * Computes the next read state of a book and converts snapshots to and from JSON. Both rules
 * return a new snapshot and leave the current one untouched. They are linked by byHand: handSet
 * turns it on, and progressed then declines to act.
 */
#include "Catalog/Records/ReadStateSnapshot.hpp"

namespace tomery::catalog {

namespace {

// A fraction this close below the threshold still reaches it: 0.57 × 100 computes to 56.99999999999999.
constexpr double thresholdAllowance = 0.000000001;

// Three outcomes: an empty optional for a missing or null key, the number, or an error for any
// other type.
std::expected<std::optional<double>, std::string> optionalTime(const nlohmann::json& json, const char* key) {
    const auto found = json.find(key);
    if (found == json.end() || found->is_null()) return std::optional<double>{};
    if (!found->is_number()) return std::unexpected(std::string("\"") + key + "\" is not a number");
    return std::optional<double>{found->get<double>()};
}

}  // namespace

ReadStateSnapshot ReadStateSnapshot::handSet(ReadState newState, double now) const {
    // Starts with both times empty, so each case below fills in only what its state may have.
    ReadStateSnapshot result{bookID, newState, std::nullopt, std::nullopt, true};
    switch (newState) {
    case ReadState::unread:
        break;
    case ReadState::reading:
        result.startedAt = startedAt.value_or(now);
        break;
    case ReadState::read:
        result.startedAt = startedAt.value_or(now);
        // A book finished at 100 and set to read again at 500 keeps 100; one that was only being
        // read gets 500.
        result.finishedAt = state == ReadState::read && finishedAt ? *finishedAt : now;
        break;
    }
    return result;
}

std::optional<ReadStateSnapshot> ReadStateSnapshot::progressed(double fraction, std::optional<double> readAt,
                                                               double threshold, double now) const {
    // Written as a negated comparison so that a NaN fraction is rejected along with zero and
    // negative ones.
    if (byHand || !(fraction > 0)) return std::nullopt;
    const double at = readAt.value_or(now);
    ReadStateSnapshot result{bookID, state, startedAt.value_or(at), finishedAt, false};
    // With a threshold of 57, a fraction of 0.57 gives 56.99999999999999, which passes only
    // because of the allowance.
    if (fraction * 100 >= threshold - thresholdAllowance) {
        // Returning none here keeps the first finish time when further progress arrives for a read
        // book.
        if (state == ReadState::read) return std::nullopt;
        result.state = ReadState::read;
        result.finishedAt = at;
    } else {
        // Covers reading, where nothing would change, and read, which low progress must not undo.
        if (state != ReadState::unread) return std::nullopt;
        result.state = ReadState::reading;
    }
    return result;
}

nlohmann::ordered_json ReadStateSnapshot::toJSON() const {
    nlohmann::ordered_json json;
    json["bookID"] = bookID;
    json["state"] = static_cast<std::int64_t>(state);
    if (startedAt) json["startedAt"] = *startedAt;
    if (finishedAt) json["finishedAt"] = *finishedAt;
    json["byHand"] = byHand;
    return json;
}

std::expected<ReadStateSnapshot, std::string> ReadStateSnapshot::fromJSON(const nlohmann::json& json) {
    if (!json.is_object()) return std::unexpected("a read state is not an object");
    const auto id = json.find("bookID");
    const auto state = json.find("state");
    const auto byHand = json.find("byHand");
    if (id == json.end() || !id->is_number_integer()) return std::unexpected("\"bookID\" is missing");
    if (state == json.end() || !state->is_number_integer()) return std::unexpected("\"state\" is missing");
    if (byHand == json.end() || !byHand->is_boolean()) return std::unexpected("\"byHand\" is missing");
    // The code is checked before it becomes an enum value, so 3 or -1 ends in an error.
    const auto code = readStateFromCode(state->get<std::int64_t>());
    if (!code) return std::unexpected("\"state\" is not 0, 1 or 2");
    auto started = optionalTime(json, "startedAt");
    if (!started) return std::unexpected(started.error());
    auto finished = optionalTime(json, "finishedAt");
    if (!finished) return std::unexpected(finished.error());
    return ReadStateSnapshot{id->get<std::int64_t>(), *code, *started, *finished, byHand->get<bool>()};
}

}  // namespace tomery::catalog
