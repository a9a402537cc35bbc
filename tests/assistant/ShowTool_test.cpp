// The show tool and the open and show_in_finder actions over a recording screen: the parse's refusals in their
// order, what reaches the screen, the reply with its notes, and the refusals without a screen.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/ShowTool.hpp"
#include "Assistant/TomeryTools.hpp"
#include "LibraryHost.hpp"
#include "RecordingScreen.hpp"

#include <gtest/gtest.h>

using namespace tomery;
using assistant::JSON;
using assistant::ShowRequest;
using catalog::BookFilter;

namespace {

// Built as an Array explicitly, so a single id still makes a list: ids({9}) encodes as [9].
JSON ids(std::initializer_list<std::int64_t> list) {
    JSON::Array items;
    for (auto id : list) items.emplace_back(id);
    return JSON(std::move(items));
}

// A library host with a second set of services that has a screen. Tools are called directly, and a
// result or a refusal comes back as one string, so a test can compare either outcome the same way.
struct ScreenHost : assistanttest::LibraryHost {
    ScreenHost() {
        // The updates below count on the ids 1, 2 and 3 being given in this order: Trees gets a
        // series, Stone is marked as deleted and Water stays plain.
        for (const char* title : {"Trees", "Water", "Stone"}) catalogtest::insertBook(db(), title);
        execute("UPDATE books SET seriesName = 'Windmere' WHERE id = 1");
        execute("UPDATE books SET deletedAt = 5 WHERE id = 3");
        // A copy, so the base's own services stay without the screen.
        withScreen = services;
        withScreen.screen = screen;
        tools.emplace(assistant::TomeryTools::server(withScreen, version));
    }
    std::string show(const JSON& arguments) { return run("show", arguments); }
    std::string run(const std::string& tool, const JSON& arguments) {
        for (auto& t : assistant::TomeryTools::tools(withScreen))
            if (t.name == tool) {
                // The arguments must be a JSON object, because its members are taken out without a
                // check.
                auto reply = t.run(assistant::Arguments{*arguments.objectValue()});
                return reply ? reply->encoded() : "error: " + reply.error().description;
            }
        // Worded unlike any refusal, so a misspelt tool name shows up as such.
        return "no tool";
    }
    // The test and the tools share this screen: the test sets what it reports or refuses, then
    // reads what it was asked. Being initialised here, it exists before the constructor's body
    // hands it over.
    std::shared_ptr<assistanttest::RecordingScreen> screen = std::make_shared<assistanttest::RecordingScreen>();
    assistant::AssistantServices withScreen;
    std::optional<assistant::MCPServer> tools;
};

TEST(ShowTool, RefusesWhatItCantShowInTheOrderItReadsTheArguments) {
    ScreenHost host;
    // Several cases hold two faults, and the one expected is the one read first: person 7 is
    // refused before the bogus sort is looked at. An argument counts as given even when it is null
    // or blank, as the null id and the empty search show. Names of sorts are matched with their
    // case, so "Title" is unknown.
    const std::pair<JSON, std::string> cases[] = {
        {JSON::object({{"name", "Windmere"}, {"id", 3}}), "\u201Cname\u201D goes with scope series, tag or author."},
        {JSON::object({{"id", nullptr}}), "\u201Cid\u201D goes with scope person, on_device, waiting or collection."},
        {JSON::object({{"scope", "person"}, {"id", 7}, {"sort", "bogus"}}), "There is no person 7."},
        {JSON::object({{"scope", "waiting"}, {"id", 3}}), "There is no device 3."},
        {JSON::object({{"scope", "following"}, {"name", "Windmere"}}),
         "\u201CWindmere\u201D isn't followed: follow it with library_action follow_series."},
        {JSON::object({{"scope", "author"}, {"name", "Nobody Here"}}),
         "No books in the author \u201CNobody Here\u201D. Names must match exactly: find them with query."},
        {JSON::object({{"scope", "series"}, {"name", "Windmere"}, {"sort", "Title"}}), "Unknown sort \u201CTitle\u201D."},
        {JSON::object({{"group", "tag"}}), "Unknown group \u201Ctag\u201D: none, author or series."},
        {JSON::object({{"layout", "grid"}}), "Unknown layout \u201Cgrid\u201D: covers or ledger."},
        {JSON::object({{"inspector", "yes"}}), "\u201Cinspector\u201D must be true or false."},
        {JSON::object({{"go", "up"}}), "Unknown go \u201Cup\u201D: back or forward."},
        {JSON::object({{"go", "back"}, {"search", ""}}),
         "\u201Cgo\u201D returns to a place already visited, so it can't take scope or search too."},
        {JSON::object({{"window", "library"}}), "Unknown window \u201Clibrary\u201D: ai_fixes, import_history, settings."},
        {JSON::object({{"pane", "files"}}), "\u201Cpane\u201D goes with window settings."},
        {JSON::object({{"window", "ai_fixes"}, {"pane", "files"}}), "\u201Cpane\u201D goes with window settings."},
        {JSON::object({{"window", "settings"}, {"pane", "general"}}),
         "Unknown pane \u201Cgeneral\u201D: files, import, metadata, browsing, people, devices, backups, "
         "notifications, text, page, themes, reader."},
        {JSON::object({{"reader", "last"}}), "Unknown reader step \u201Clast\u201D: next, previous, close, detach."},
        {JSON::object({{"ids", ids({9})}}), "No book has the id 9. Nothing was changed."},
    };
    for (const auto& [arguments, refusal] : cases) {
        EXPECT_EQ(host.show(arguments), "error: " + refusal) << arguments.encoded();
    }
    // Checked once after the loop, so it covers every case: the whole request is judged before any
    // of it reaches the screen.
    EXPECT_TRUE(host.screen->shown.empty()) << "a refused call shows nothing";
}

TEST(ShowTool, HandsTheRequestToTheScreenAndNotesWhatThePlaceDidntTake) {
    ScreenHost host;
    // An empty call asks for nothing.
    EXPECT_EQ(host.show(JSON(JSON::Object{})), R"({"libraryWindow":null,"reader":null})");
    // Even an empty call is passed on, as one request. ASSERT guards the indexing on the next
    // line.
    ASSERT_EQ(host.screen->shown.size(), 1u);
    EXPECT_TRUE(host.screen->shown[0].isEmpty());

    // This is what the screen will report after the call, made to differ from the request on
    // purpose: it sorts by recent where title is asked for.
    assistant::ShownWindow window;
    window.scope = BookFilter::Scope::recentlyAdded();
    window.sort = BookFilter::Sort::recent;
    window.selection = {1, 3};
    host.screen->screen.window = window;
    const auto reply = JSON::decode(host.show(JSON::object({{"scope", "recently_added"},
                                                            {"sort", "title"},
                                                            {"group", "author"},
                                                            {"ids", ids({3, 1})},
                                                            {"window", "settings"},
                                                            {"pane", "devices"}})));
    ASSERT_TRUE(reply) << host.show(JSON(JSON::Object{}));
    // Notes come from setting the request beside what the screen reports. Each mismatch adds a
    // sentence, and the call still succeeds.
    EXPECT_EQ(*reply->member("note")->stringValue(),
              "This place sorts by recent; it doesn't offer title. This place doesn't group by author.");
    EXPECT_EQ(*reply->member("window")->stringValue(), "settings");
    // Books 1 and 3 are both selected, but only 1 is listed in this place.
    EXPECT_EQ(reply->member("selectedNotListed")->encoded(), "[3]");  // in Recently Deleted
    EXPECT_TRUE(reply->member("reader")->isNull());
    // Refers into the screen's record, so it is read before the next call adds to that record.
    const auto& asked = host.screen->shown.back();
    EXPECT_EQ(asked.scope, BookFilter::Scope::recentlyAdded());
    // The ids reach the screen in the order they were given, not sorted.
    EXPECT_EQ(asked.select, (std::vector<std::int64_t>{3, 1}));
    EXPECT_EQ(asked.pane, "devices");
    EXPECT_EQ(asked.window, ShowRequest::Window::settings);

    // The sort now agrees with the request, so the only note left is the one about the layout.
    window.scope = BookFilter::Scope::author("Ann Author");
    window.sort = BookFilter::Sort::title;
    // The screen holds a copy, so changes to the local window count only once it is assigned
    // again.
    host.screen->screen.window = window;
    EXPECT_EQ(*JSON::decode(host.show(JSON::object({{"scope", "author"}, {"name", "Ann Author"}, {"layout", "ledger"},
                                                    {"sort", "title"}})))
                   ->member("note")
                   ->stringValue(),
              "This place always shows covers; the ledger comes back elsewhere.");

    // A refusal by the screen itself becomes the tool's error, word for word. It stays set, so
    // this check comes last.
    host.screen->refusal = assistant::ToolFailure{"No book is open in Tomery's reader."};
    EXPECT_EQ(host.show(JSON::object({{"reader", "next"}})), "error: No book is open in Tomery's reader.");
}

TEST(ShowTool, OpenAndShowInFinderGoThroughTheScreen) {
    ScreenHost host;
    // The text after where is the screen's own account of where the books opened, passed on in the
    // reply.
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "open"}, {"ids", ids({1, 2})}})),
              R"({"books":[1,2],"how":"open","opened":true,"where":"in the library window's reader"})");
    // Book 3 is in Recently Deleted and can't be opened. Only the prefix is compared, which leaves
    // the wording free.
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "open"}, {"ids", ids({3})}})).substr(0, 7), "error: ");
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "open"}, {"ids", ids({1})}, {"how", "Quick_Open"}})),
              "error: Unknown how \u201CQuick_Open\u201D: open, quick_open, new_window, default_app.");
    // A query that finds no books, with expect agreeing on 0, isn't an error: the reply just says
    // that nothing was opened.
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "open"}, {"where", "SELECT id FROM books WHERE 0"},
                                                    {"expect", 0}})),
              R"({"opened":false})");
    host.screen->openedWhere = "each in its default app";
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "open"}, {"ids", ids({2, 1})}, {"how", "default_app"}})),
              R"({"books":[2,1],"how":"default_app","opened":true,"where":"each in its default app"})");
    // Five calls were made but only two reached the screen: the two refusals and the empty query
    // stopped before it.
    ASSERT_EQ(host.screen->opened.size(), 2u);
    EXPECT_EQ(host.screen->opened[1].second, assistant::OpenHow::defaultApp);

    // Showing a file works for the deleted book 3, which open refused, and the order given is
    // kept.
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "show_in_finder"}, {"ids", ids({3, 1})}})),
              R"({"books":[3,1],"shown":true})");
    EXPECT_EQ(host.run("book_action", JSON::object({{"action", "show_in_finder"},
                                                    {"where", "SELECT id FROM books WHERE 0"}, {"expect", 0}})),
              R"({"shown":false})");
    // One entry only: the call that matched no books never reached the screen.
    EXPECT_EQ(host.screen->revealed, (std::vector<std::vector<std::int64_t>>{{3, 1}}));
}

TEST(ShowTool, WithoutAScreenEveryCallIsRefusedAndThePaneListIsEmpty) {
    // The plain host, whose services have no screen.
    assistanttest::LibraryHost host;
    // The request itself is valid, so the missing screen is the only reason left to refuse it.
    EXPECT_EQ(host.reply("show", JSON::object({{"scope", "all"}})),
              "error: Showing things needs Tomery's windows, which aren't here.");
    // The tool can still be described without a screen. Its pane names depend on one, so the list
    // that has twelve entries in the refusal above is empty here.
    const auto tool = assistant::showTool(host.services);
    EXPECT_EQ(tool.input.member("properties")->member("pane")->member("enum")->encoded(), "[]");
    // The text is compared in its encoded form, so the quotes around it are part of the match.
    EXPECT_EQ(tool.input.member("properties")->member("ids")->member("description")->encoded(),
              "\"Books to select, from query.\"");
}

}  // namespace
