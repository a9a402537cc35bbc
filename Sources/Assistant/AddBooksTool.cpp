/*
 * Turns one call's arguments into either a summary of the Calibre libraries among the paths or an
 * import on a background task. The work is in run: it turns each path into a checked filesystem
 * path, branches off to preview if asked, and otherwise reads force and owners and looks the owner
 * ids up in the people store. The import is the last thing started, so a refusal at any earlier
 * step leaves the library as it was. The answer to an add says only that the job began, not how it
 * went.
 */
#include "Assistant/AddBooksTool.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Assistant/Schema.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "LibraryFS/Import/CalibreLibrary.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace tomery::assistant {

namespace {

const char* const description =
    "Adds book files, or folders of them, to Tomery's library by absolute path, as File \u203A Add Books\u2026 does. "
    "A folder holding a Calibre library is imported as one. preview: true only says what a Calibre library holds, "
    "as the import sheet does, and adds nothing. force: true adds books Tomery already has, as Import Anyway does in "
    "Import History. owners says whose the new books are (person ids; [] for nobody yet); without it they go to "
    "Settings \u203A People \u203A \u201CNew books belong to\u201D. A Calibre library's books keep none. Runs as a "
    "job and returns at once; see importEvents for what happened.";

// Only paths is listed as required. The schema tells the client what to send; run still checks the
// type of each argument it reads.
JSON inputSchema() {
    return Schema::object(
        JSON::object({{"paths", Schema::stringList("Absolute paths of files or folders.")},
                      {"preview", Schema::boolean("Say what's there, add nothing.")},
                      {"force", Schema::boolean("Add even books Tomery already has (Import Anyway).")},
                      {"owners", JSON::object({{"type", "array"},
                                               {"items", JSON::object({{"type", "integer"}})},
                                               {"description",
                                                "Whose the new books are: people.id values, or [] for nobody yet."}})}}),
        {"paths"});
}

// The path without a trailing "/" (the root stays "/").
std::string withoutTrailingSlash(std::string text) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// Reports on each path in the order given. A path that isn't a Calibre library gets just its path
// and calibreLibrary false, with no count of the books in it.
std::expected<JSON, ToolFailure> preview(const std::vector<std::filesystem::path>& urls) {
    JSON::Array entries;
    for (const auto& url : urls) {
        // Only the reported text loses its slash, so "/books/" is shown as "/books"; the library
        // calls below get the path as it came.
        const std::string path = withoutTrailingSlash(url.string());
        if (!libraryfs::CalibreLibrary::isCalibreLibrary(url)) {
            entries.push_back(JSON::object({{"path", path}, {"calibreLibrary", false}}));
            continue;
        }
        auto summary = libraryfs::CalibreLibrary::summary(url);
        // One library that can't be summed up fails the whole preview, and the entries gathered so
        // far are dropped.
        if (!summary) return std::unexpected(ToolFailure{summary.error()});
        entries.push_back(JSON::object({{"path", path},
                                        {"calibreLibrary", true},
                                        {"books", summary->books},
                                        {"files", summary->files},
                                        {"covers", summary->covers}}));
    }
    return JSON::object(
        {{"preview", JSON(std::move(entries))}, {"note", "Nothing was added. Call again without preview to add."}});
}

// The "owners" argument: none when the key is absent; a list of whole numbers otherwise.
std::expected<std::optional<std::vector<std::int64_t>>, ToolFailure> ownersArgument(const Arguments& arguments) {
    // Looks in values directly rather than through Arguments::present, so a JSON null isn't taken
    // for a missing key here: it goes on to the list check below.
    const auto found = arguments.values.find("owners");
    if (found == arguments.values.end()) return std::nullopt;
    const ToolFailure refusal = Arguments::refusal("owners", "\u201D must be a list of person ids.");
    const auto* items = found->second.arrayValue();
    if (!items) return std::unexpected(refusal);
    std::vector<std::int64_t> ids;
    for (const auto& item : *items) {
        // The kind is tested first, so an item that isn't a number is never asked for its integer.
        // One bad item refuses the whole list: [3, "4"] gives the refusal, not [3].
        const auto id = item.kind() == JSON::Kind::number ? item.integerValue() : std::nullopt;
        if (!id) return std::unexpected(refusal);
        ids.push_back(*id);
    }
    // An empty list comes back as a present value holding no ids. That keeps "nobody yet" apart
    // from the absent key above, which leaves the choice to the settings.
    return ids;
}

// The checks run from the cheapest to the people lookup, and each failure returns its own
// sentence. A preview needs the adder too, since that test comes before the preview branch.
std::expected<JSON, ToolFailure> run(const Arguments& arguments, const AssistantServices& services) {
    if (!services.adder) return std::unexpected(notAvailable("Adding books"));
    auto paths = arguments.strings("paths");
    if (!paths) return std::unexpected(paths.error());
    // The first test catches a key that is absent or null, the second an empty array; both get the
    // same refusal.
    if (!*paths || (*paths)->empty())
        return std::unexpected(Arguments::refusal("paths", "\u201D must list at least one file or folder."));
    std::vector<std::filesystem::path> urls;
    for (const auto& path : **paths) {
        // One path that is relative or leads nowhere refuses the call as a whole, so the paths
        // before it aren't imported either.
        auto url = fileURLForPath(path);
        if (!url) return std::unexpected(url.error());
        urls.push_back(std::move(*url));
    }

    auto previewing = arguments.boolean("preview");
    if (!previewing) return std::unexpected(previewing.error());
    // A preview returns before force and owners are read, so a wrong type in either of them goes
    // unreported.
    if (previewing->value_or(false)) return preview(urls);

    auto force = arguments.boolean("force");
    if (!force) return std::unexpected(force.error());
    auto owners = ownersArgument(arguments);
    if (!owners) return std::unexpected(owners.error());
    // An absent or empty owners argument names nobody to look up, so the people store is read only
    // when there are ids.
    if (*owners && !(*owners)->empty()) {
        auto people = services.people->allPeople();
        if (!people) return std::unexpected(ToolFailure{people.error().description()});
        // The first unknown id ends the call: with people 1 and 2, owners [1, 7, 9] is refused
        // naming 7.
        for (const auto id : **owners)
            if (std::ranges::none_of(*people, [&](const auto& person) { return person.id == id; }))
                return std::unexpected(ToolFailure{fmt::format("There is no person {}. Nothing was added.", id)});
    }

    const bool forced = force->value_or(false);
    // The task can outlive this call, so it captures copies and its own reference to the adder,
    // nothing that points into the arguments or these locals. The inner optional is captured, not
    // the expected around it, because errors have been dealt with by now.
    services.tasks->start("add_books", [adder = services.adder, urls, forced, owners = *owners](std::stop_token) {
        adder->add(urls, forced, owners, catalog::OwnerSource::assistant);
    });
    // The task took a copy of owners, so the ids are still here to be echoed in the answer.
    JSON::Array ownerIDs;
    if (*owners)
        for (const auto id : **owners) ownerIDs.emplace_back(id);
    // paths is a count here, not the list. owners is the list of ids, [] included, or the name of
    // the settings pane when the argument was absent.
    return JSON::object({{"started", true},
                         {"job", libraryfs::BookImporter::jobTitle},
                         {"paths", static_cast<std::int64_t>(urls.size())},
                         {"force", forced},
                         {"owners", *owners ? JSON(std::move(ownerIDs)) : JSON("Settings \u203A People")}});
}

}  // namespace

std::expected<std::filesystem::path, ToolFailure> fileURLForPath(std::string_view path) {
    std::string expanded(path);
    // Only the caller's own home is expanded. A form like "~name/Books" keeps its tilde and is
    // refused below as not absolute.
    if (path == "~" || path.starts_with("~/")) {
        const char* home = std::getenv("HOME");
        // Dropping one character keeps the slash: with HOME set to /home/me, "~/Books" becomes
        // "/home/me/Books", and a lone "~" becomes "/home/me".
        expanded = std::string(home ? home : "") + std::string(path.substr(1));
    }
    if (!expanded.starts_with('/'))
        return std::unexpected(ToolFailure{fmt::format("\u201C{}\u201D isn't an absolute path.", path)});
    struct stat info {};
    // stat follows links, so a link whose target is gone is refused as well.
    if (::stat(expanded.c_str(), &info) != 0)
        return std::unexpected(ToolFailure{fmt::format("Nothing is at \u201C{}\u201D.", path)});
    return std::filesystem::path(expanded);
}

Tool addBooksTool(const AssistantServices& services) {
    Tool tool;
    tool.name = "add_books";
    tool.title = "Add books";
    tool.description = description;
    tool.input = inputSchema();
    // These flags describe the tool as a whole. A preview changes nothing, but the same tool also
    // adds, so it can't be marked read-only.
    tool.readOnly = false;
    tool.destructive = false;
    tool.idempotent = false;
    tool.openWorld = true;
    // The services are captured by value: the stored function holds its own shared references and
    // doesn't depend on the caller's object staying alive.
    tool.run = [services](const Arguments& arguments) { return run(arguments, services); };
    return tool;
}

}  // namespace tomery::assistant
