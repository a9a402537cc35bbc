/*
 * Translates between the words agents use and the values the app works with, in both directions,
 * and writes the screen's state as JSON. Simple choices go through the showwords tables, where a
 * word's position is its enumerator's value; places go through parseScope on the way in and
 * scopeJSON on the way out, which have to agree on the words. For a reply, screenJSON calls
 * windowJSON and readerJSON and merges them into one flat object. Only the window part reads the
 * catalog, so only that part can fail.
 */
#include "Assistant/ShownScreen.hpp"

#include "Catalog/Queries/LibraryQueries.hpp"

#include <algorithm>
#include <set>

namespace tomery::assistant {

namespace {

using Scope = catalog::BookFilter::Scope;

// The index of the word becomes the enumerator, so each table must follow its enum's order, and
// the enum must count from 0 without gaps. "import_history" is at index 1 and gives
// Window::importHistory. The match is exact, including case.
template <class Enum, std::size_t N>
std::optional<Enum> fromWord(const std::array<std::string_view, N>& words, std::string_view word) {
    const auto found = std::ranges::find(words, word);
    if (found == words.end()) return std::nullopt;
    return static_cast<Enum>(found - words.begin());
}

std::string joinedScopeWords() {
    std::string text;
    for (auto word : showwords::scopes) {
        if (!text.empty()) text += ", ";
        text += word;
    }
    return text;
}

// The rest has to bring its own leading space: "series" and " needs a name." give "Scope series
// needs a name."
ToolFailure refusal(std::string_view word, std::string_view rest) {
    return ToolFailure{"Scope " + std::string(word) + std::string(rest)};
}

}  // namespace

// Tests whether fields are present, not what they hold, so hiding the inspector, clearing the
// search with "" and an empty selection all count as asking. A new field of ShowRequest must be
// added here, or isEmpty would call a request holding only that field empty.
bool ShowRequest::asksBeyondReader() const {
    return scope || search || sort || group || layout || select || inspector || go || window || pane;
}

namespace showwords {
// The inverse of fromWord: the enumerator's value indexes the table without a range check, so a
// new enumerator needs its word added at the same position. Window::settings has value 2 and gives
// "settings".
std::string_view word(OpenHow value) { return openHow[static_cast<std::size_t>(value)]; }
std::string_view word(ShowRequest::Layout value) { return layouts[static_cast<std::size_t>(value)]; }
std::string_view word(ShowRequest::Go value) { return goes[static_cast<std::size_t>(value)]; }
std::string_view word(ShowRequest::Window value) { return windows[static_cast<std::size_t>(value)]; }
std::string_view word(ShowRequest::ReaderStep value) { return readerSteps[static_cast<std::size_t>(value)]; }
std::optional<OpenHow> openHowFrom(std::string_view w) { return fromWord<OpenHow>(openHow, w); }
std::optional<ShowRequest::Layout> layoutFrom(std::string_view w) { return fromWord<ShowRequest::Layout>(layouts, w); }
std::optional<ShowRequest::Go> goFrom(std::string_view w) { return fromWord<ShowRequest::Go>(goes, w); }
std::optional<ShowRequest::Window> windowFrom(std::string_view w) { return fromWord<ShowRequest::Window>(windows, w); }
std::optional<ShowRequest::ReaderStep> readerStepFrom(std::string_view w) {
    return fromWord<ShowRequest::ReaderStep>(readerSteps, w);
}
}  // namespace showwords

// Sorts the words by what they take: an id, nothing, an optional series name, or a required name.
// A name or id that doesn't belong is refused, not dropped, so a caller who mixes them up isn't
// shown a different place from the one meant.
std::expected<Scope, ToolFailure> parseScope(std::string_view word, const std::optional<std::string>& name,
                                             std::optional<std::int64_t> id) {
    if (word == "person" || word == "on_device" || word == "waiting" || word == "collection") {
        if (name) return std::unexpected(refusal(word, " takes an id, not a name."));
        // Has to come before the test for a missing id, because waiting is the one place in this
        // group that may go without: no id means books waiting for any device.
        if (word == "waiting") return Scope::waiting(id);
        if (!id) return std::unexpected(refusal(word, " needs an id."));
        if (word == "person") return Scope::person(*id);
        if (word == "on_device") return Scope::onDevice(*id);
        // Only collection is left of the four words that entered this branch, so it needs no test
        // of its own.
        return Scope::collection(*id);
    }
    if (word == "all" || word == "recently_added" || word == "recently_deleted" || word == "nobody" ||
        word == "now_reading") {
        if (name || id) return std::unexpected(refusal(word, " takes no name or id."));
        if (word == "all") return Scope::all();
        if (word == "recently_added") return Scope::recentlyAdded();
        if (word == "recently_deleted") return Scope::recentlyDeleted();
        if (word == "nobody") return Scope::nobody();
        return Scope::nowReading();
    }
    if (word == "following") {
        if (id) return std::unexpected(ToolFailure{"Scope following takes a series name, or nothing."});
        // The optional is passed on as it is. No name means the whole following place; a name is
        // checked against the followed series later, by checkPlace in the show tool.
        return Scope::following(name);
    }
    if (word == "series" || word == "tag" || word == "author") {
        if (id) return std::unexpected(refusal(word, " takes a name, not an id."));
        // An empty name is refused like a missing one, so "series" with "" gives "Scope series
        // needs a name." and no lookup is made for it.
        if (!name || name->empty()) return std::unexpected(refusal(word, " needs a name."));
        if (word == "series") return Scope::series(*name);
        if (word == "tag") return Scope::tag(*name);
        return Scope::author(*name);
    }
    // The message lists the words from showwords::scopes, while the branches above spell them out.
    // A word added to the table alone would be offered to agents and still end here.
    return std::unexpected(
        ToolFailure{"Unknown scope \u201C" + std::string(word) + "\u201D: " + joinedScopeWords() + "."});
}

JSON scopeJSON(const Scope& scope) {
    // Visits the variant inside the scope. The tests must be if constexpr: the lambda is compiled
    // once per place type, and only some of them have a name, id or deviceID to read. Waiting for
    // any device writes "id": null instead of leaving the key out.
    return std::visit(
        [](const auto& place) -> JSON {
            using T = std::decay_t<decltype(place)>;
            using S = Scope;
            // The final else is meant for following. A new place type without its own branch lands
            // there and fails to compile unless it has a seriesName, which shows that a word is
            // needed here.
            if constexpr (std::is_same_v<T, S::All>) return JSON::object({{"scope", "all"}});
            else if constexpr (std::is_same_v<T, S::RecentlyAdded>) return JSON::object({{"scope", "recently_added"}});
            else if constexpr (std::is_same_v<T, S::RecentlyDeleted>)
                return JSON::object({{"scope", "recently_deleted"}});
            else if constexpr (std::is_same_v<T, S::NowReading>) return JSON::object({{"scope", "now_reading"}});
            else if constexpr (std::is_same_v<T, S::Nobody>) return JSON::object({{"scope", "nobody"}});
            else if constexpr (std::is_same_v<T, S::Series>)
                return JSON::object({{"scope", "series"}, {"name", place.name}});
            else if constexpr (std::is_same_v<T, S::Tag>) return JSON::object({{"scope", "tag"}, {"name", place.name}});
            else if constexpr (std::is_same_v<T, S::Author>)
                return JSON::object({{"scope", "author"}, {"name", place.name}});
            else if constexpr (std::is_same_v<T, S::Person>) return JSON::object({{"scope", "person"}, {"id", place.id}});
            else if constexpr (std::is_same_v<T, S::OnDevice>)
                return JSON::object({{"scope", "on_device"}, {"id", place.id}});
            else if constexpr (std::is_same_v<T, S::Collection>)
                return JSON::object({{"scope", "collection"}, {"id", place.id}});
            else if constexpr (std::is_same_v<T, S::Waiting>)
                return JSON::object(
                    {{"scope", "waiting"}, {"id", place.deviceID ? JSON(*place.deviceID) : JSON()}});
            else return JSON::object({{"scope", "following"}, {"name", JSON(place.seriesName)}});
        },
        scope.value());
}

JSON readerJSON(const ShownReader& reader) {
    return JSON::object({{"book", reader.bookID},
                         {"title", reader.title},
                         {"chapter", JSON(reader.chapter)},
                         {"fraction", reader.fraction},
                         {"ownWindow", reader.ownWindow}});
}

// Rebuilds the filter from the window's own place, search, sort and grouping, so the count
// describes the list as the window has it.
std::expected<JSON, ToolFailure> windowJSON(const ShownWindow& window, const AssistantServices& services) {
    catalog::BookFilter filter;
    filter.scope = window.scope;
    filter.search = window.search;
    filter.sort = window.sort;
    filter.group = window.group;
    // The set is for the query and for nothing else; the reply below walks the original vector,
    // which keeps the selection's order.
    const std::set<std::int64_t> selected(window.selection.begin(), window.selection.end());
    auto counted = services.queries->countShown(filter, selected);
    if (!counted) return std::unexpected(ToolFailure{counted.error().description()});
    // One read gives both the number of books listed and which of the selected ids are among them,
    // so the two can't come from different states of the catalog.
    const auto& [listed, shown] = *counted;
    JSON::Array selection, notListed;
    // With 7, 3 and 9 selected and only 3 and 7 listed, selected is [7, 3, 9] and notListed is
    // [9].
    for (auto id : window.selection) {
        selection.emplace_back(id);
        if (!shown.contains(id)) notListed.emplace_back(id);
    }
    JSON::Object object{{"place", scopeJSON(window.scope)},
                        {"search", window.search},
                        {"sort", catalog::BookFilter::rawValue(window.sort)},
                        {"group", catalog::BookFilter::rawValue(window.group)},
                        {"layout", showwords::word(window.layout)},
                        {"booksListed", listed},
                        {"selected", JSON(std::move(selection))},
                        {"inspector", window.inspector},
                        {"canGoBack", window.canGoBack},
                        {"canGoForward", window.canGoForward}};
    // Both keys appear only when a selected book is hidden, so their absence tells the caller that
    // the whole selection is listed.
    if (!notListed.empty()) {
        object.emplace("selectedNotListed", JSON(std::move(notListed)));
        object.emplace("selectedNote", "Selected, but this place and search don't list them, so they can't be seen.");
    }
    return JSON(std::move(object));
}

std::expected<JSON, ToolFailure> screenJSON(const ShownScreen& screen, const AssistantServices& services) {
    // Null when no reader is open. The key is written in both replies, with or without a window.
    const JSON reader = screen.reader ? readerJSON(*screen.reader) : JSON();
    // Returns before any catalog read, so this reply can't fail.
    if (!screen.window) return JSON::object({{"libraryWindow", JSON()}, {"reader", reader}});
    auto window = windowJSON(*screen.window, services);
    if (!window) return window;
    // The window's object is copied so that the reader can join its fields at the top level,
    // beside "place" and "search", instead of being nested. The show tool adds its note to this
    // same object.
    JSON::Object object = *window->objectValue();
    object.insert_or_assign("reader", reader);
    return JSON(std::move(object));
}

}  // namespace tomery::assistant
