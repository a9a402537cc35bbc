#pragma once
// The values through which the tools and the app's screen bridge talk about the screen: what an agent asks a
// library window, the other windows and the reader to show (`ShowRequest`), what they show afterwards
// (`ShownScreen`), the words agents send and receive for each choice, and the JSON forms of a place, a window, the
// reader and the whole screen. Plain values and pure functions, except `windowJSON` and `screenJSON`, which count
// the window's books in one catalog read.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/ToolFailure.hpp"
#include "Catalog/Queries/BookFilter.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::assistant {

// How books open: as Return does, as Space does (Quick Look), in a reader window of their own, or each file in its
// default app.
enum class OpenHow { open, quickOpen, newWindow, defaultApp };

struct ShowRequest {
    enum class Layout { covers, ledger };
    enum class Go { back, forward };
    enum class Window { aiFixes, importHistory, settings };
    enum class ReaderStep { next, previous, close, detach };

    std::optional<catalog::BookFilter::Scope> scope;
    std::optional<std::string> search;  // empty: clear the search
    std::optional<catalog::BookFilter::Sort> sort;
    std::optional<catalog::BookFilter::Grouping> group;
    std::optional<Layout> layout;
    std::optional<std::vector<std::int64_t>> select;
    std::optional<bool> inspector;
    std::optional<Go> go;
    std::optional<Window> window;
    std::optional<std::string> pane;
    std::optional<ReaderStep> reader;

    // Whether anything besides the reader step is asked.
    bool asksBeyondReader() const;
    bool isEmpty() const { return !asksBeyondReader() && !reader; }
    bool operator==(const ShowRequest&) const = default;
};

struct ShownWindow {
    catalog::BookFilter::Scope scope;
    std::string search;
    catalog::BookFilter::Sort sort = catalog::BookFilter::Sort::title;
    catalog::BookFilter::Grouping group = catalog::BookFilter::Grouping::none;
    ShowRequest::Layout layout = ShowRequest::Layout::covers;
    std::vector<std::int64_t> selection;
    bool inspector = false;
    bool canGoBack = false;
    bool canGoForward = false;
    bool operator==(const ShownWindow&) const = default;
};

struct ShownReader {
    std::int64_t bookID = 0;
    std::string title;
    std::optional<std::string> chapter;
    double fraction = 0;
    bool ownWindow = false;
    bool operator==(const ShownReader&) const = default;
};

struct ShownScreen {
    std::optional<ShownWindow> window;  // none: no library window is open
    std::optional<ShownReader> reader;  // none: no reader is open
    bool operator==(const ShownScreen&) const = default;
};

// The words of each choice, in their fixed order, and back (a word not in the list gives none).
namespace showwords {
inline constexpr std::array<std::string_view, 4> openHow = {"open", "quick_open", "new_window", "default_app"};
inline constexpr std::array<std::string_view, 2> layouts = {"covers", "ledger"};
inline constexpr std::array<std::string_view, 2> goes = {"back", "forward"};
inline constexpr std::array<std::string_view, 3> windows = {"ai_fixes", "import_history", "settings"};
inline constexpr std::array<std::string_view, 4> readerSteps = {"next", "previous", "close", "detach"};
inline constexpr std::array<std::string_view, 13> scopes = {
    "all",    "recently_added", "recently_deleted", "now_reading", "series",     "tag",      "author",
    "person", "nobody",         "on_device",        "waiting",     "collection", "following"};

std::string_view word(OpenHow value);
std::string_view word(ShowRequest::Layout value);
std::string_view word(ShowRequest::Go value);
std::string_view word(ShowRequest::Window value);
std::string_view word(ShowRequest::ReaderStep value);
std::optional<OpenHow> openHowFrom(std::string_view word);
std::optional<ShowRequest::Layout> layoutFrom(std::string_view word);
std::optional<ShowRequest::Go> goFrom(std::string_view word);
std::optional<ShowRequest::Window> windowFrom(std::string_view word);
std::optional<ShowRequest::ReaderStep> readerStepFrom(std::string_view word);
}  // namespace showwords

// The place of a scope word with its name or id; refusals such as "Scope series needs a name.". Whether the named
// place exists is not checked here.
std::expected<catalog::BookFilter::Scope, ToolFailure> parseScope(std::string_view word,
                                                                  const std::optional<std::string>& name,
                                                                  std::optional<std::int64_t> id);
// {"scope": word} with "name" or "id" as the place takes them.
JSON scopeJSON(const catalog::BookFilter::Scope& scope);
// {"book", "title", "chapter" (null when none), "fraction", "ownWindow"}.
JSON readerJSON(const ShownReader& reader);
// The window's place, search, sort, group, layout, books listed, selection, inspector and history; the selected
// books the place and search don't list are named with a note. Fails with the catalog read.
std::expected<JSON, ToolFailure> windowJSON(const ShownWindow& window, const AssistantServices& services);
// The window's object with "reader" added, or {"libraryWindow": null, "reader": …} without a window.
std::expected<JSON, ToolFailure> screenJSON(const ShownScreen& screen, const AssistantServices& services);

}  // namespace tomery::assistant
