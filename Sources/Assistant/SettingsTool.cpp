/*
 * Lists Tomery's settings or changes them, depending on whether the call has "changes". The rows
 * are gathered once, when the tool is made, and shared by its calls, while values are read anew
 * through each row. A listing fails as a whole if one read fails; changes are applied one by one,
 * and each puts its own value or error in the reply. In a change the order is fixed: user-only
 * test, acceptedValue, write, then reading back.
 */
#include "Assistant/SettingsTool.hpp"

#include "Assistant/LibraryDescriptors.hpp"
#include "Assistant/Schema.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

#include <map>

namespace tomery::assistant {

namespace {

struct Rows {
    std::vector<SettingDescriptor> list;
    std::map<std::string, std::size_t, std::less<>> byName;  // the first row of each name
};

// Errors are returned as ordinary JSON under "error", never as a ToolFailure, so one bad change
// doesn't stop the others or hide their results.
JSON change(const SettingDescriptor& row, const JSON& value) {
    // Tested before the value is looked at, so a user-only setting gives its own reason even for a
    // value that would be invalid.
    if (!row.userOnly.empty()) return JSON::object({{"error", row.userOnly}});
    auto accepted = row.acceptedValue(value);
    if (!accepted) return JSON::object({{"error", accepted.error().description}});
    if (auto written = row.write ? row.write(*accepted) : std::expected<void, SettingError>(); !written) {
        const auto& error = written.error();
        return JSON::object(
            {{"error", error.refusal ? error.text : fmt::format("{} wasn't changed: {}", row.name, error.text)}});
    }
    // The reply shows what the store now holds, not what was sent. For a staged path that can be
    // the waiting and the applied text together. A failure at this point has to say that the
    // change was made.
    auto value_ = row.read ? row.read() : std::expected<JSON, SettingError>(JSON());
    if (!value_)
        return JSON::object(
            {{"error", fmt::format("{} was changed, but reading it back failed: {}", row.name, value_.error().text)}});
    JSON::Object entry{{"value", *value_}};
    if (row.staged) entry.emplace("note", SettingsTool::stagedNote);
    return JSON(std::move(entry));
}

std::expected<JSON, ToolFailure> applyChanges(const Rows& rows, const catalog::SettingsStore& store,
                                              const JSON::Object& changes) {
    JSON::Object results;  // a map: its members come in byte order of the names, the order they are applied in
    for (const auto& [name, value] : changes) {
        // An unknown name gets an error entry and the loop goes on: with one unknown and one good
        // name, the good one is still changed.
        const auto found = rows.byName.find(name);
        if (found == rows.byName.end()) {
            results.emplace(name, JSON::object({{"error", fmt::format("No setting is called \u201C{}\u201D. Call "
                                                                      "settings without changes for the list.",
                                                                      name)}}));
            continue;
        }
        results.emplace(name, change(rows.list[found->second], value));
    }
    // Read after all the changes, so it reflects those just staged. If this read fails the member
    // is null and the call still succeeds, since the changes are already made and their results
    // must be reported.
    auto settings = store.settings();
    JSON waiting = settings ? JSON(settings->hasPendingChanges()) : JSON();
    return JSON::object({{"results", JSON(std::move(results))}, {"filesWaitingForMoveBooks", waiting}});
}

std::expected<JSON, ToolFailure> listing(const Rows& rows, const Arguments& arguments) {
    auto pane = arguments.string("pane");
    if (!pane) return std::unexpected(pane.error());
    JSON::Array listed;
    for (const auto& row : rows.list) {
        // The first test asks whether a pane was given at all; without one every row is listed.
        if (*pane && !metadata::text::equalsIgnoreCase(row.pane, **pane)) continue;
        auto entry = row.listing();
        if (!entry) return std::unexpected(ToolFailure{entry.error().text});
        listed.push_back(std::move(*entry));
    }
    // Taken from all rows, not the filtered ones, so a pane name that matches nothing gives an
    // empty list along with the names that would work.
    const auto panes = paneNames(rows.list);
    return JSON::object(
        {{"settings", JSON(std::move(listed))}, {"panes", JSON(JSON::Array(panes.begin(), panes.end()))}});
}

}  // namespace

std::vector<SettingDescriptor> SettingsTool::descriptors(const AssistantServices& services) {
    auto rows = libraryDescriptors(services);
    // Library rows come first, which decides both the listing order and which row answers to a
    // repeated name.
    rows.insert(rows.end(), services.preferences.begin(), services.preferences.end());
    return rows;
}

Tool SettingsTool::make(const AssistantServices& services) {
    Tool tool;
    tool.name = "settings";
    tool.title = "Settings";
    tool.description =
        "Without changes: every setting in Tomery's Settings window, with its pane, value, allowed values and what it "
        "does. With changes ({\"name\": value, …}): changes those settings, as the Settings window does. Each change "
        "succeeds or fails on its own. Settings marked staged (where books are kept and how they're named) only take "
        "effect with library_action move_books, which moves every book.";
    tool.input = Schema::object(JSON::object(
        {{"changes", JSON::object({{"type", "object"},
                                   {"description", "Setting names and their new values."},
                                   {"additionalProperties", true}})},
         {"pane", Schema::string("Only list this pane's settings.")}}));
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = true;
    tool.openWorld = false;

    // Shared, so that copies of the tool's closure use one table. byName holds positions in list,
    // so the list must not be reordered or shortened afterwards.
    auto rows = std::make_shared<Rows>();
    rows->list = descriptors(services);
    // emplace leaves an existing key alone, so changes to a repeated name go to its first row,
    // though the listing shows them all.
    for (std::size_t i = 0; i < rows->list.size(); ++i) rows->byName.emplace(rows->list[i].name, i);
    auto store = services.settings;
    tool.run = [rows, store](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        const auto* changes = arguments.present("changes");
        // "pane" is only looked at on this path; it has no effect together with changes.
        if (!changes) return listing(*rows, arguments);
        const auto* members = changes->objectValue();
        // An empty object is refused and not taken as a request for the listing.
        if (!members || members->empty())
            return std::unexpected(ToolFailure{
                "\u201Cchanges\u201D must be an object of setting names and values, such as {\"fixThreshold\": 90}."});
        return applyChanges(*rows, *store, *members);
    };
    return tool;
}

}  // namespace tomery::assistant
