/*
 * Takes a call from loose arguments to a reply in three steps: parseShowRequest turns the
 * arguments into a ShowRequest, services.screen acts on it, and screenJSON describes the screen
 * that comes back. All parsing, including the catalog lookups that confirm a place or selection,
 * finishes before the screen is asked, so a refused call leaves the display as it was. The handler
 * then compares what was asked with what the window shows and puts any differences in a note.
 * Errors travel as std::expected, with a ToolFailure whose text is written for the caller to act
 * on.
 */
#include "Assistant/ShowTool.hpp"

#include "Assistant/AssistantScreen.hpp"
#include "Assistant/BookSelector.hpp"
#include "Assistant/Schema.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"
#include "Catalog/Stores/CollectionStore.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"

#include <algorithm>

namespace tomery::assistant {

namespace {

using catalog::BookFilter;
using Scope = BookFilter::Scope;

// The curly quotes the messages put around an argument's name or value, so that quoted text stands
// apart from the sentence.
const std::string open = "\u201C", close = "\u201D";

ToolFailure failure(std::string text) { return ToolFailure{std::move(text)}; }

// Puts the separator in front of a word once there is text already, so {"a", "b"} gives "a, b" and
// an empty list gives "". An empty word at the start gets no separator after it.
template <class Words>
std::string joined(const Words& words, std::string_view separator = ", ") {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// Copies a fixed word table, whose elements are string_views, into the owned strings the schema
// calls below are given.
template <class Words>
std::vector<std::string> listed(const Words& words) {
    return {words.begin(), words.end()};
}

// The place a scope names exists (or, for a series, tag or author, lists a book).
std::expected<void, ToolFailure> checkPlace(const Scope& scope, std::string_view word,
                                            const AssistantServices& services) {
    // Store lookups here have three outcomes: the read failed, the read worked but found nothing,
    // or the item is there. The first two get different messages, so a catalog error isn't
    // mistaken for a wrong id.
    if (const auto* person = scope.as<Scope::Person>()) {
        auto found = services.people->person(person->id);
        if (!found) return std::unexpected(failure(found.error().description()));
        if (!*found) return std::unexpected(failure("There is no person " + std::to_string(person->id) + "."));
        return {};
    }
    // On_device and waiting share one device lookup. Waiting may come without an id, meaning any
    // device; then device stays empty, this block is skipped and the scope reaches the final
    // return.
    std::optional<std::int64_t> device;
    if (const auto* on = scope.as<Scope::OnDevice>()) device = on->id;
    if (const auto* waiting = scope.as<Scope::Waiting>()) device = waiting->deviceID;
    if (device) {
        auto found = services.devices->device(*device);
        if (!found) return std::unexpected(failure(found.error().description()));
        if (!*found) return std::unexpected(failure("There is no device " + std::to_string(*device) + "."));
        return {};
    }
    if (const auto* collection = scope.as<Scope::Collection>()) {
        // The collection store can be absent, and that is told apart from an unknown id, since no
        // other id would help the caller.
        if (!services.collections) return std::unexpected(failure("Collections aren't available here."));
        auto found = services.collections->collection(collection->id);
        if (!found) return std::unexpected(failure(found.error().description()));
        if (!*found)
            return std::unexpected(failure("There is no collection " + std::to_string(collection->id) +
                                           ": find them with query on collections."));
        return {};
    }
    // Following without a name is the whole list and needs no check. With a name, the series has
    // to be followed already; having books of it in the library isn't enough.
    if (const auto* following = scope.as<Scope::Following>(); following && following->seriesName) {
        const auto& name = *following->seriesName;
        // Starts as false so that a missing follow store gives the same refusal as a series nobody
        // follows.
        bool followed = false;
        if (services.following) {
            auto found = services.following->followedSeries(name);
            if (!found) return std::unexpected(failure(found.error().description()));
            followed = found->has_value();
        }
        if (!followed)
            return std::unexpected(
                failure(open + name + close + " isn't followed: follow it with library_action follow_series."));
        return {};
    }
    // Series, tags and authors are known here by name alone, so there is no id to look up. The
    // name is gathered from whichever of the three the scope is, and stays empty for the other
    // places.
    std::optional<std::string> name;
    if (const auto* series = scope.as<Scope::Series>()) name = series->name;
    if (const auto* tag = scope.as<Scope::Tag>()) name = tag->name;
    if (const auto* author = scope.as<Scope::Author>()) name = author->name;
    if (name) {
        // The place counts as existing when its own scope lists at least one book. The filter
        // carries only the scope, not the call's search, so a search that matches nothing can't
        // make a real series look missing. The empty set is there because no selection is being
        // checked.
        BookFilter filter;
        filter.scope = scope;
        auto counted = services.queries->countShown(filter, {});
        if (!counted) return std::unexpected(failure(counted.error().description()));
        // The first half of the pair is the number of books listed. At 0 the refusal names the
        // scope word and the name, which usually points to a spelling difference, as names have to
        // match exactly.
        if (counted->first < 1)
            return std::unexpected(failure("No books in the " + std::string(word) + " " + open + *name + close +
                                           ". Names must match exactly: find them with query."));
    }
    // Reached by places that need no lookup: all, recently_added, recently_deleted, now_reading,
    // nobody, waiting for any device and following without a name.
    return {};
}

// Reads one argument that has to be a word from a fixed list. An argument that can't be read as a
// string passes its own error on, a missing one gives an empty optional, and an unknown word is
// refused with the prefix, the quoted word and the choices: group "x" gives "Unknown group “x”:
// none, author or series." Callers must therefore test the expected first and the optional after
// it.
template <class Enum>
std::expected<std::optional<Enum>, ToolFailure> readWord(const Arguments& arguments, std::string_view key,
                                                         std::optional<Enum> (*from)(std::string_view),
                                                         const std::string& unknownPrefix,
                                                         const std::string& choices) {
    auto text = arguments.string(key);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::optional<Enum>();
    if (auto value = from(**text)) return value;
    return std::unexpected(failure(unknownPrefix + open + **text + close + choices));
}

// readWord takes a plain function pointer, not any callable, so these two wrappers give the
// BookFilter parsers exactly the signature it asks for.
std::optional<BookFilter::Sort> sortFrom(std::string_view w) { return BookFilter::sortFromRawValue(w); }
std::optional<BookFilter::Grouping> groupFrom(std::string_view w) { return BookFilter::groupingFromRawValue(w); }

}  // namespace

// Later checks lean on earlier fields: go looks at scope and search, and pane looks at window, so
// those must be read first. Fields the caller left out stay empty in the request, which is how the
// screen can tell "leave it" from "set it". The catalog is consulted only for a scope and for a
// selection.
std::expected<ShowRequest, ToolFailure> parseShowRequest(const Arguments& arguments, const AssistantServices& services,
                                                         const std::vector<std::string>& paneNames) {
    ShowRequest request;
    auto name = arguments.string("name");
    if (!name) return std::unexpected(name.error());
    auto scopeWord = arguments.string("scope");
    if (!scopeWord) return std::unexpected(scopeWord.error());
    if (!*scopeWord) {
        // A name or id without a scope is refused instead of ignored, so the caller learns that
        // the place wasn't changed.
        if (*name) return std::unexpected(failure(open + "name" + close + " goes with scope series, tag or author."));
        // Only presence is tested. The id isn't read as an integer here, so a value of another
        // type gets this same refusal and not one about its type.
        if (arguments.values.contains("id"))
            return std::unexpected(
                failure(open + "id" + close + " goes with scope person, on_device, waiting or collection."));
    } else {
        auto id = arguments.integer("id");
        if (!id) return std::unexpected(id.error());
        // parseScope settles whether the word goes with the name and id given, without touching
        // the catalog; only a well-formed scope goes on to checkPlace for the lookup.
        auto scope = parseScope(**scopeWord, *name, *id);
        if (!scope) return std::unexpected(scope.error());
        if (auto checked = checkPlace(*scope, **scopeWord, services); !checked) return std::unexpected(checked.error());
        request.scope = *scope;
    }

    auto search = arguments.string("search");
    if (!search) return std::unexpected(search.error());
    // Copied as an optional because "" and a missing search differ: the first clears the search
    // field, the second asks nothing of it.
    request.search = *search;

    auto sort = readWord<BookFilter::Sort>(arguments, "sort", sortFrom, "Unknown sort ", ".");
    if (!sort) return std::unexpected(sort.error());
    // Only the word is checked here. Whether the place offers this sort, or the grouping and
    // layout below, is known once the window has answered, and the handler reports it then.
    request.sort = *sort;
    auto group = readWord<BookFilter::Grouping>(arguments, "group", groupFrom, "Unknown group ",
                                                ": none, author or series.");
    if (!group) return std::unexpected(group.error());
    request.group = *group;
    auto layout = readWord<ShowRequest::Layout>(arguments, "layout", showwords::layoutFrom, "Unknown layout ",
                                                ": covers or ledger.");
    if (!layout) return std::unexpected(layout.error());
    request.layout = *layout;
    auto inspector = arguments.boolean("inspector");
    if (!inspector) return std::unexpected(inspector.error());
    // False is a request to hide the inspector, so test whether this optional has a value, not
    // what the value is.
    request.inspector = *inspector;

    auto go = readWord<ShowRequest::Go>(arguments, "go", showwords::goFrom, "Unknown go ", ": back or forward.");
    if (!go) return std::unexpected(go.error());
    // Going back or forward picks the place itself, so a scope or search in the same call would
    // contradict it. Sort, group, layout, inspector and selection may still come along.
    if (*go && (request.scope || request.search))
        return std::unexpected(failure(open + "go" + close +
                                       " returns to a place already visited, so it can't take scope or search too."));
    request.go = *go;

    // The choices in the message come from the same table the parser searches, so a word added
    // there shows up in both.
    auto window = readWord<ShowRequest::Window>(arguments, "window", showwords::windowFrom, "Unknown window ",
                                                ": " + joined(showwords::windows) + ".");
    if (!window) return std::unexpected(window.error());
    request.window = *window;

    auto pane = arguments.string("pane");
    if (!pane) return std::unexpected(pane.error());
    if (*pane) {
        // An empty optional is unequal to settings too, so this refuses a pane given with no
        // window as well as one given with another window.
        if (request.window != ShowRequest::Window::settings)
            return std::unexpected(failure(open + "pane" + close + " goes with window settings."));
        // The caller passes the pane names in, so this function needs no screen. With an empty
        // list every pane is unknown.
        if (std::ranges::find(paneNames, **pane) == paneNames.end())
            return std::unexpected(failure("Unknown pane " + open + **pane + close + ": " + joined(paneNames) + "."));
        request.pane = **pane;
    }

    // Checks the word alone; whether a reader is open to take the step isn't looked at here.
    auto reader = readWord<ShowRequest::ReaderStep>(arguments, "reader", showwords::readerStepFrom,
                                                    "Unknown reader step ",
                                                    ": " + joined(showwords::readerSteps) + ".");
    if (!reader) return std::unexpected(reader.error());
    request.reader = *reader;

    // Treats an explicit null like a missing key, so "ids": null asks for no selection.
    const auto given = [&](std::string_view key) {
        const auto found = arguments.values.find(key);
        return found != arguments.values.end() && !found->second.isNull();
    };
    // Without ids or where, select stays empty and the request says nothing about the selection.
    // This comes last, so the simpler refusals above are given before books are looked up.
    if (given("ids") || given("where")) {
        auto selection = selectedBookIDs(arguments, services, 5000);
        if (!selection) return std::unexpected(selection.error());
        request.select = selection->ids;
    }
    return request;
}

// Builds the tool's description, input schema and handler. It works without a screen too: the tool
// is still returned, and its handler then refuses to run.
Tool showTool(const AssistantServices& services) {
    Tool tool;
    tool.name = "show";
    tool.title = "Show in Tomery";
    tool.description =
        "Brings things up on screen in Tomery, as clicks would: a sidebar place, a search, the sort and grouping, "
        "covers or the Ledger, the inspector, Back and Forward, selected books (ids, or where with expect), the AI "
        "Fixes, Import History or Settings window, and page turns in the reader. Opens a library window if none is "
        "open. Changes only what is drawn, never the library. Returns what the window then shows, with how many "
        "books it lists and any selected book it doesn't list.";
    // The schema's words come from BookFilter's own lists, and the layout, go, window and reader
    // words below from the showwords tables, so the schema offers the words the parser
    // understands.
    std::vector<std::string> sorts, groups;
    for (auto sort : BookFilter::allSorts) sorts.emplace_back(BookFilter::rawValue(sort));
    for (auto group : BookFilter::allGroupings) groups.emplace_back(BookFilter::rawValue(group));
    // Without a screen the list is empty. This copy serves the schema only; the handler asks for
    // the names again.
    const auto panes = services.screen ? services.screen->paneNames() : std::vector<std::string>{};
    JSON::Object properties{
        {"scope", Schema::string(
                      "The sidebar place: all, recently_added, recently_deleted, now_reading (books you're reading, "
                      "then the next unread volume of each series in progress); series, tag or author with name; "
                      "person (their books) or on_device (what it held last time) with id; nobody (books that belong "
                      "to no one); waiting (books waiting for device id, or for any device without id); collection "
                      "(a saved search) with id; following (followed series and what's new in them; with name, that "
                      "series chosen).",
                      listed(showwords::scopes))},
        {"name", Schema::simple("string", "For scope series, tag or author: its exact name, as query finds it. For "
                                          "following: a followed series.")},
        {"id", Schema::simple("integer", "For scope person: people.id. For on_device and waiting: devices.id. For "
                                         "collection: collections.id.")},
        {"search", Schema::simple("string",
                                  "What to type in the search field; \"\" clears it. Same syntax: words, author: "
                                  "series: tag: title: publisher: owner: format: (epub, pdf, azw3\u2026), and the "
                                  "words read, unread, reading. In a collection it narrows the saved search.")},
        {"group", Schema::string("Group By, in the Sort menu: headers by author or by series. Recently Added, Now "
                                 "Reading and Recently Deleted don't group.",
                                 groups)},
        {"sort", Schema::string("Sort By. A series offers series, author and recent; Recently Added, Recently Deleted "
                                "and Now Reading have one order each.",
                                sorts)},
        {"layout", Schema::string("Covers or the Ledger (Ctrl+1, Ctrl+2).", listed(showwords::layouts))},
        {"inspector", Schema::boolean("Show (true) or hide the inspector (Ctrl+Alt+I).")},
        {"go", Schema::string("Back or Forward (Ctrl+[, Ctrl+]). Not with scope or search.", listed(showwords::goes))},
        {"window", Schema::string("Also bring up one of Tomery's other windows.", listed(showwords::windows))},
        {"pane", Schema::string("For window settings: the pane to show.", panes)},
        {"reader", Schema::string("Turn the front reader's page, close it (back to the library, or its window), or "
                                  "detach it into a window of its own.",
                                  listed(showwords::readerSteps))},
    };
    // The shared helper adds the properties for choosing books. They are then copied out so that
    // ids can get this tool's own wording; insert_or_assign matters, since emplace would keep an
    // entry already there.
    JSON input = withSelectionProperties(std::move(properties));
    JSON::Object merged = *input.objectValue();
    merged.insert_or_assign("ids", Schema::idList("Books to select, from query."));
    tool.input = Schema::object(JSON(std::move(merged)));
    tool.readOnly = false;
    tool.destructive = false;
    tool.idempotent = true;
    tool.openWorld = false;
    // Captures services by value because the parameter is only a reference and the handler runs
    // after showTool has returned.
    tool.run = [services](const Arguments& arguments) -> std::expected<JSON, ToolFailure> {
        if (!services.screen)
            return std::unexpected(failure("Showing things needs Tomery's windows, which aren't here."));
        // Asked for at each call, so a pane is checked against the names the screen gives now, not
        // those from when the tool was built.
        const auto panes = services.screen->paneNames();
        auto request = parseShowRequest(arguments, services, panes);
        if (!request) return std::unexpected(request.error());
        auto shown = services.screen->show(*request);
        if (!shown) return std::unexpected(shown.error());
        // By this point the screen has already acted. A failure here concerns describing the
        // result and doesn't mean that nothing was shown.
        auto reply = screenJSON(*shown, services);
        if (!reply) return reply;
        JSON::Object object = *reply->objectValue();
        // The notes compare the request with the library window, so without one there is nothing
        // to compare.
        if (shown->window) {
            std::vector<std::string> notes;
            const auto& window = *shown->window;
            // Only a sort that was asked for and differs gets a note. Asking for author where the
            // window reports recent gives "This place sorts by recent; it doesn't offer author."
            // The call still succeeds.
            if (request->sort && *request->sort != window.sort)
                notes.push_back("This place sorts by " + std::string(BookFilter::rawValue(window.sort)) +
                                "; it doesn't offer " + std::string(BookFilter::rawValue(*request->sort)) + ".");
            if (request->group && *request->group != window.group)
                notes.push_back("This place doesn't group by " + std::string(BookFilter::rawValue(*request->group)) +
                                ".");
            if (request->layout && *request->layout != window.layout)
                notes.push_back("This place always shows covers; the " +
                                std::string(showwords::word(*request->layout)) + " comes back elsewhere.");
            // Each note is a full sentence, so a space joins them. The key is left out when the
            // window took everything asked.
            if (!notes.empty()) object.insert_or_assign("note", joined(notes, " "));
        }
        // Repeats the window asked for, since ShownScreen has no field for the other windows. The
        // library window's own fields sit at the top level under other keys, so nothing is
        // overwritten.
        if (request->window) object.insert_or_assign("window", showwords::word(*request->window));
        return JSON(std::move(object));
    };
    return tool;
}

}  // namespace tomery::assistant
