#pragma once
// The record of parity between what a person does in the app and how an assistant reaches the same thing: each
// row names a place and an action there, the tool calls, settings or catalog tables that reach it (or why none is
// needed), the labels the UI walk finds its controls by, and the Book menu command it stands for. Data only, built
// once on first use and never changed (safe to read from any thread).
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace tomery::assistant {

struct ParityInventory {
    struct Route {
        enum class Kind { tool, setting, query, drawOnly };
        Kind kind = Kind::tool;
        // The tool, setting or table name, or the reason for drawOnly.
        std::string name;
        // For tool only: an argument name, or "name=value"; none when the tool alone is meant.
        std::optional<std::string> argument;

        static Route tool(std::string name, std::optional<std::string> argument = std::nullopt);
        static Route setting(std::string name);
        static Route query(std::string table);
        static Route drawOnly(std::string reason);

        bool operator==(const Route&) const = default;
    };

    struct RouteHash {
        std::size_t operator()(const Route& route) const;
    };

    struct Entry {
        std::string place;
        std::string action;
        std::vector<Route> routes;
        std::vector<std::string> walk;
        // The case name of the Book menu command the row stands for.
        std::optional<std::string> command;
    };

    static constexpr std::size_t groupCount = 9;

    // All rows: the nine groups in order.
    static const std::vector<Entry>& entries();
    // One group, 0 to groupCount - 1: library window, Book menu and details, owners/devices/progress, reader,
    // AI Fixes, Import History, outside the window, activity bar, Settings.
    static const std::vector<Entry>& group(std::size_t index);
};

}  // namespace tomery::assistant
