#pragma once
// What the engine runs beside its stores: a service is a background task it starts at open, the settings it
// reacts to, and what ends it at stop. The engine lists its services once (Engine.cpp, `services`); a service
// built above this library comes in through Engine::Setup::services with the same shape.
#include "Catalog/Settings/SettingReaction.hpp"

#include <functional>
#include <stop_token>
#include <string>
#include <vector>

namespace tomery::libraryfs {

struct Service {
    using Task = std::function<void(std::stop_token)>;

    Service(std::string name, Task start = {}, std::vector<catalog::SettingReaction> reactions = {},
                     std::function<void()> stop = {})
        : name(std::move(name)), start(std::move(start)), reactions(std::move(reactions)), stop(std::move(stop)) {}

    // The name of its background task, for diagnostics ("folder watcher").
    std::string name;
    // The task started at open, on the engine's workers; it ends when the token is raised. Empty: no task.
    Task start;
    // What the service does when the settings it names change; each action runs as a task of its own.
    std::vector<catalog::SettingReaction> reactions;
    // Called once at Engine::stop, after every task has ended and before the stores go; waits for the service's
    // own work. Empty: nothing to end.
    std::function<void()> stop;
};

}  // namespace tomery::libraryfs
