#pragma once
// One book's read state as a value, and one change of it kept for undo, with their JSON forms:
// {"bookID", "state", "startedAt"?, "finishedAt"?, "byHand"} and {"title", "before", "after"}.
#include "Catalog/ReadState.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog {

struct ReadStateSnapshot {
    std::int64_t bookID = 0;
    ReadState state = ReadState::unread;
    std::optional<double> startedAt;
    std::optional<double> finishedAt;
    bool byHand = false;

    bool operator==(const ReadStateSnapshot&) const = default;

    nlohmann::ordered_json toJSON() const;
    // A missing or null "startedAt"/"finishedAt" reads as absent; the other keys are required.
    static std::expected<ReadStateSnapshot, std::string> fromJSON(const nlohmann::json& json);
};

struct ReadStateChange {
    std::string title;
    ReadStateSnapshot before;
    ReadStateSnapshot after;

    bool operator==(const ReadStateChange&) const = default;

    nlohmann::ordered_json toJSON() const;
    static std::expected<ReadStateChange, std::string> fromJSON(const nlohmann::json& json);
};

}  // namespace tomery::catalog
