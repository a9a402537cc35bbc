/*
 * A test fills in the public fields, lets the assistant's code call the bridge and then reads the
 * recorded calls. show, open and reveal record a call before they look at refusal, so a refused
 * call is in the lists too. The methods that touch the fields hold the mutex; a test that reads or
 * changes a field while calls may still be running has to take it as well.
 */
#pragma once
// A screen bridge that answers what the test set and records what it was asked.
#include "Assistant/AssistantScreen.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace assistanttest {

class RecordingScreen : public tomery::assistant::AssistantScreen {
public:
    // Returns a fixed list and touches no field, so it needs no lock.
    std::vector<std::string> paneNames() override {
        return {"files", "import", "metadata", "browsing", "people", "devices", "backups", "notifications", "text",
                "page", "themes", "reader"};
    }
    std::expected<tomery::assistant::ShownScreen, tomery::assistant::ToolFailure> show(
        const tomery::assistant::ShowRequest& request) override {
        std::lock_guard lock(mutex);
        shown.push_back(request);
        // The refusal is copied and stays set, so later calls fail too until the test resets it.
        if (refusal) return std::unexpected(*refusal);
        return screen;
    }
    // Ignores refusal and returns a copy made under the lock. A call to show doesn't change what
    // this answers.
    tomery::assistant::ShownScreen currentScreen() override {
        std::lock_guard lock(mutex);
        return screen;
    }
    std::expected<std::string, tomery::assistant::ToolFailure> open(const std::vector<std::int64_t>& ids,
                                                                    tomery::assistant::OpenHow how) override {
        std::lock_guard lock(mutex);
        opened.emplace_back(ids, how);
        if (refusal) return std::unexpected(*refusal);
        return openedWhere;
    }
    std::expected<void, tomery::assistant::ToolFailure> reveal(const std::vector<std::int64_t>& ids) override {
        std::lock_guard lock(mutex);
        revealed.push_back(ids);
        if (refusal) return std::unexpected(*refusal);
        return {};
    }

    std::mutex mutex;
    tomery::assistant::ShownScreen screen;
    std::optional<tomery::assistant::ToolFailure> refusal;
    std::string openedWhere = "in the library window's reader";
    std::vector<tomery::assistant::ShowRequest> shown;
    std::vector<std::pair<std::vector<std::int64_t>, tomery::assistant::OpenHow>> opened;
    std::vector<std::vector<std::int64_t>> revealed;
};

}  // namespace assistanttest
