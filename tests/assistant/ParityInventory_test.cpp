/*
 * Checks the inventory that maps the app's places and actions to the tool calls, settings and
 * database tables that reach them. The first tests pin its shape: row positions, group sizes,
 * commands and route totals. A later one starts a real library host and looks up each route's name
 * in the live tool list, the settings listing or the database schema. Adding, moving or removing a
 * row shifts fixed indexes and totals in several tests, which must then be updated together.
 * Indexes in code count from 0, while printed rows and the draw-only list count from 1.
 */
#include "Assistant/ParityInventory.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
using tomery::assistant::ParityInventory;
using Route = ParityInventory::Route;
using Kind = ParityInventory::Route::Kind;

namespace {

// The cases of the app's Book menu command, by name.
const std::vector<std::string> bookCommands = {
    "open",          "showInFinder", "quickLook",    "editDetails", "markRead",    "markReading", "markUnread",
    "followDevices", "copyToDevice", "sendToKindle", "fixMetadata", "deleteBooks", "putBack"};

// The app's own rows that the settings tool lists after the library's.
const std::set<std::string> appSettingRows = {
    "newWindowLayout",   "newWindowSort",    "coverSize",        "coverCaptions",        "readingBadges",
    "dateStyle",         "importNotice",     "notifyLongJobs",   "notifyDevice",         "notifyMarkedRead",
    "notifyNewReleases", "readerTextSize",   "readerFace",       "readerOverride",       "readerBolder",
    "readerLineHeight",  "readerParagraphs", "readerIndent",     "readerIndentFirst",    "readerAlign",
    "readerHyphens",     "readerFlow",       "readerColumns",    "readerMargins",        "readerMeasure",
    "readerAnimated",    "readerEdgeClicks", "readerHideToolbar", "readerMatchSystem",   "readerLightTheme",
    "readerDarkTheme",   "readerCustomInk",  "readerCustomPage", "readerCustomLink",     "readerDimImages",
    "readerInvertDrawings", "readerPlacement", "readerProgress", "quickOpenApp",         "openApp"};

// Takes an index below entries().size() and prints it one higher: describe(0) begins "row 1
// Library window › Sidebar: All Books".
std::string describe(std::size_t index) {
    const auto& e = ParityInventory::entries()[index];
    return "row " + std::to_string(index + 1) + " " + e.place + " › " + e.action;
}

}  // namespace

// The size check is an ASSERT because front(), back() and the fixed indexes further down need the
// rows to be there.
TEST(ParityInventory, HoldsTheNineGroupsInOrderFromAllBooksToShowProgressAs) {
    const auto& entries = ParityInventory::entries();
    ASSERT_EQ(entries.size(), 187u);
    EXPECT_EQ(entries.front().place, "Library window");
    EXPECT_EQ(entries.front().action, "Sidebar: All Books");
    EXPECT_EQ(entries.back().place, "Settings › Reader");
    EXPECT_EQ(entries.back().action, "Show progress as");

    // The sizes add up to the 187 rows asserted above: 32 + 21 + 7 + 5 + 6 + 4 + 4 + 6 + 102. This
    // list and the next need one item per group, since groupCount drives the loop that indexes
    // them.
    const std::vector<std::size_t> sizes = {32, 21, 7, 5, 6, 4, 4, 6, 102};
    const std::vector<std::string> firstActions = {"Sidebar: All Books", "Open (Return), quick open (Space), Alt-double-click",
                                                   "Whose it is", "Back to the library (Esc), close a reader window",
                                                   "Open it", "Open it",
                                                   "A desktop search result opens Tomery with that book selected",
                                                   "A running, failed or finished job", "Choose a pane"};
    // Where the current group begins in the flat list. It grows by each group's size, so the
    // second group starts at 32 and the ninth at 85.
    std::size_t start = 0;
    for (std::size_t g = 0; g < ParityInventory::groupCount; ++g) {
        const auto& group = ParityInventory::group(g);
        // Stops the test on a wrong size, since every later group would then be compared at the
        // wrong offset.
        ASSERT_EQ(group.size(), sizes[g]) << "group " << g + 1;
        EXPECT_EQ(group.front().action, firstActions[g]) << "group " << g + 1;
        EXPECT_EQ(&ParityInventory::group(g), &group) << "each group is built once";
        for (std::size_t i = 0; i < group.size(); ++i) EXPECT_EQ(entries[start + i].action, group[i].action);
        start += group.size();
    }
    EXPECT_EQ(&ParityInventory::entries(), &entries);
    // These two indexes are the starts of the ninth and second groups: 85 is the sum of the first
    // eight sizes, 32 the size of the first.
    EXPECT_EQ(ParityInventory::entries()[85].place, "Settings");
    EXPECT_EQ(ParityInventory::entries()[32].place, "Book menu");
}

// Together the checks make the match exact in both directions: as many different commands as the
// menu has, and each menu command seen once. A command added to the menu needs a row here and a
// name in bookCommands.
TEST(ParityInventory, EveryBookCommandIsOnExactlyOneBookMenuRow) {
    std::map<std::string, int> seen;
    const auto& entries = ParityInventory::entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (!entries[i].command) continue;
        ++seen[*entries[i].command];
        EXPECT_EQ(entries[i].place, "Book menu") << describe(i);
    }
    // Must come before the loop below, because seen[command] inserts a zero for a missing command
    // and would change the size.
    EXPECT_EQ(seen.size(), bookCommands.size());
    for (const auto& command : bookCommands) EXPECT_EQ(seen[command], 1) << command;
}

// Samples rows by position, so a row inserted ahead of them breaks these lines even when the
// sampled rows themselves are unchanged.
TEST(ParityInventory, KeepsTheRowsItIsGivenExactly) {
    const auto& e = ParityInventory::entries();
    EXPECT_EQ(e[0].routes, (std::vector<Route>{Route::query("books"), Route::tool("show", "scope=all")}));
    EXPECT_EQ(e[0].walk, std::vector<std::string>{"sidebar:All Books"});
    EXPECT_EQ(e[4].routes, (std::vector<Route>{Route::query("bookOwners"), Route::tool("show", "scope=person"),
                                               Route::tool("show", "scope=nobody"), Route::tool("show", "id")}));
    EXPECT_EQ(e[49].routes, std::vector<Route>{Route::tool("edit_books")});
    EXPECT_EQ(e[49].command, "editDetails");
    EXPECT_EQ(e[50].routes.size(), 11u) << "editing one book reaches each of its fields";
    // A row may mix kinds: this one begins with a draw-only route and ends with a tool call, and
    // so it also appears as row 82 in the list below.
    EXPECT_EQ(e[81].routes.front().kind, Kind::drawOnly);
    EXPECT_EQ(e[81].routes.back(), Route::tool("library_action", "action=amazon_status"));
    EXPECT_EQ(e[180].walk, std::vector<std::string>{"*=*"});
    EXPECT_EQ(e[184].routes, (std::vector<Route>{Route::setting("quickOpenApp"), Route::setting("openApp")}));
    EXPECT_TRUE(e[184].walk.empty());

    // The twelve rows no tool needs to reach, and only those.
    std::vector<std::size_t> drawOnly;
    // A row is added once however many draw-only routes it has, and as i + 1, so index 81 is
    // listed as 82.
    for (std::size_t i = 0; i < e.size(); ++i) {
        EXPECT_FALSE(e[i].routes.empty()) << describe(i);
        if (std::ranges::any_of(e[i].routes, [](const Route& r) { return r.kind == Kind::drawOnly; }))
            drawOnly.push_back(i + 1);
    }
    EXPECT_EQ(drawOnly, (std::vector<std::size_t>{10, 15, 32, 35, 79, 82, 87, 136, 137, 138, 145, 161}));
}

// The two tallies check each other. By kind there are 156 + 78 + 40 + 12 = 286 routes; by row,
// 121×1 + 47×2 + 12×3 + 6×4 + 1×11 = 286, over 187 rows. Adding a route to an existing row
// therefore changes one count by kind and two by row.
TEST(ParityInventory, RoutesAddUpByKindAndByRow) {
    std::map<Kind, int> byKind;
    std::map<std::size_t, int> rowsByCount;
    std::set<std::string> tables;
    for (const auto& entry : ParityInventory::entries()) {
        ++rowsByCount[entry.routes.size()];
        for (const auto& route : entry.routes) {
            ++byKind[route.kind];
            // A set, because several rows may read the same table: the 40 query routes name 21
            // different ones.
            if (route.kind == Kind::query) tables.insert(route.name);
        }
    }
    EXPECT_EQ(byKind, (std::map<Kind, int>{{Kind::tool, 156}, {Kind::setting, 78}, {Kind::query, 40}, {Kind::drawOnly, 12}}));
    EXPECT_EQ(rowsByCount, (std::map<std::size_t, int>{{1, 121}, {2, 47}, {3, 12}, {4, 6}, {11, 1}}));
    EXPECT_EQ(tables, (std::set<std::string>{"amazonSync", "amazonTitles", "bookFiles", "bookFixes", "bookOwners",
                                             "books", "booksFTS", "collections", "deviceBooks", "deviceQueue",
                                             "devices", "followedSeries", "importEvents", "jobs", "kindleSends",
                                             "ownerBatches", "people", "readingPositions", "readingProgress",
                                             "seriesReleases", "spotlightIndex"}));
}

// The kind takes part in equality, so a setting and a query of the same name differ, as do a tool
// with and without an argument. Equal routes must hash alike for hashed containers to work;
// unequal hashes aren't demanded, since collisions are allowed.
TEST(ParityInventory, RoutesAreEqualWhenCaseAndTextsAreEqual) {
    ParityInventory::RouteHash hash;
    EXPECT_EQ(Route::tool("show", "ids"), Route::tool("show", "ids"));
    EXPECT_EQ(hash(Route::tool("show", "ids")), hash(Route::tool("show", "ids")));
    EXPECT_NE(Route::tool("show", "ids"), Route::tool("show"));
    EXPECT_NE(Route::tool("show", "ids"), Route::tool("show", "where"));
    EXPECT_NE(Route::setting("spotlight"), Route::query("spotlight"));
    EXPECT_EQ(Route::tool("status"), Route::tool("status"));
}

// Works in both directions: each route must lead to something that exists, and at the end each
// known setting must have been reached by a route.
TEST(ParityInventory, EveryRouteNamesARealToolArgumentSettingOrTable) {
    LibraryHost host;
    std::map<std::string, JSON> schemas;
    const auto list = host.request(JSON::object({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}}));
    for (const auto& tool : *list.member("result")->member("tools")->arrayValue())
        schemas.emplace(*tool.member("name")->stringValue(), *tool.member("inputSchema"));
    // The map keeps one schema per name, so this counts distinct tool names. A new tool means
    // raising the number.
    ASSERT_EQ(schemas.size(), 12u);

    // The host is built without preference descriptors, so the app's own rows are put in by hand
    // and the library's are added from the tool's listing.
    std::set<std::string> settings(appSettingRows);
    const auto listing = host.answer("settings", JSON(JSON::Object{}));
    ASSERT_NE(listing.member("settings"), nullptr) << listing.encoded();
    for (const auto& row : *listing.member("settings")->arrayValue()) settings.insert(*row.member("name")->stringValue());
    // The set grows only if the listing brought a name that isn't among the app's rows, so an
    // empty listing can't pass.
    ASSERT_GT(settings.size(), appSettingRows.size());

    std::set<std::string> reachedSettings;
    const auto& entries = ParityInventory::entries();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        for (const auto& route : entries[i].routes) {
            switch (route.kind) {
            case Kind::tool: {
                const auto found = schemas.find(route.name);
                ASSERT_NE(found, schemas.end()) << describe(i) << ": tool " << route.name;
                // Settings and table reads have route kinds of their own, so a tool route may not
                // name either of these two tools.
                EXPECT_NE(route.name, "settings") << describe(i);
                EXPECT_NE(route.name, "query") << describe(i);
                // Leaves the switch, not the loop: the route needs no argument check and the next
                // one follows.
                if (!route.argument) break;
                const auto& argument = *route.argument;
                // An argument is a bare name or name=value. "scope=all" splits into "scope" and
                // "all"; for "ids" find gives npos, and substr then takes the whole text as the
                // name.
                const auto equals = argument.find('=');
                const auto name = argument.substr(0, equals);
                const auto* properties = found->second.member("properties");
                ASSERT_NE(properties, nullptr) << describe(i) << ": " << route.name << " takes no arguments";
                const auto* property = properties->member(name);
                EXPECT_NE(property, nullptr) << describe(i) << ": " << route.name << " has no argument " << name;
                // Without a property there is nothing to look in, and a bare name has no value to
                // look up.
                if (!property || equals == std::string::npos) break;
                const auto value = argument.substr(equals + 1);
                // With an enum the value must equal a whole choice. stringValue() is tested first
                // so that a choice that isn't a string is passed over instead of dereferenced.
                if (const auto* choices = property->member("enum")) {
                    const auto& values = *choices->arrayValue();
                    EXPECT_TRUE(std::ranges::any_of(values, [&](const JSON& v) { return v.stringValue() && *v.stringValue() == value; }))
                        << describe(i) << ": " << route.name << " " << name << " has no " << value;
                } else {
                    // A choice the argument's description lists.
                    EXPECT_NE(property->encoded().find(value), std::string::npos)
                        << describe(i) << ": " << route.name << " " << name << " lists no " << value;
                }
                break;
            }
            case Kind::setting:
                EXPECT_TRUE(settings.contains(route.name)) << describe(i) << ": setting " << route.name;
                // Collected for the reverse check after the loop.
                reachedSettings.insert(route.name);
                break;
            case Kind::query:
                // number() gives -1 for a failed read, so a missing table (0) and a failed query
                // both miss the expected 1. The name is pasted into the SQL, so a route's table
                // name must not contain a single quote.
                EXPECT_EQ(host.number("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = '" +
                                      route.name + "'"),
                          1)
                    << describe(i) << ": table " << route.name;
                break;
            case Kind::drawOnly:
                // Such a route has nothing to be looked up in, so only its text is required.
                EXPECT_FALSE(route.name.empty()) << describe(i);
                break;
            }
        }
    }
    // Every setting the settings tool lists is the control of some row.
    for (const auto& name : settings) EXPECT_TRUE(reachedSettings.contains(name)) << "no row for setting " << name;
}

TEST(ParityInventory, SidebarPlacesShowTheirScopeAndSettingsControlsOwnTheirSettings) {
    // Gathers the part after "scope=", which is six characters long: "scope=all" gives "all". The
    // comparison is exact, so a scope that gains its first route or loses its last one must be
    // changed in the expected set too.
    std::set<std::string> scopes;
    for (const auto& entry : ParityInventory::entries())
        for (const auto& route : entry.routes)
            if (route.kind == Kind::tool && route.name == "show" && route.argument &&
                route.argument->starts_with("scope="))
                scopes.insert(route.argument->substr(6));
    EXPECT_EQ(scopes, (std::set<std::string>{"all", "recently_added", "recently_deleted", "series", "tag", "author",
                                             "person", "nobody", "on_device", "waiting", "now_reading", "collection",
                                             "following"}));
    // Group 0 is the library window. One scoped show route is enough for a sidebar row; it may
    // have others beside it, such as a query.
    for (const auto& entry : ParityInventory::group(0))
        if (entry.action.starts_with("Sidebar: "))
            EXPECT_TRUE(std::ranges::any_of(entry.routes, [](const Route& r) {
                return r.kind == Kind::tool && r.name == "show" && r.argument && r.argument->starts_with("scope=");
            })) << entry.action;

    // One row per control: no setting is the control of two Settings rows.
    std::map<std::string, std::string> owner;
    // Group 8 is the ninth group, the Settings rows. Setting routes in other groups are not
    // counted here.
    for (const auto& entry : ParityInventory::group(8))
        for (const auto& route : entry.routes)
            if (route.kind == Kind::setting) {
                // emplace leaves an existing entry alone and returns it with fresh false, so on a
                // clash "at" still holds the first row's action and the message can name both.
                const auto [at, fresh] = owner.emplace(route.name, entry.action);
                EXPECT_TRUE(fresh) << route.name << " on " << at->second << " and " << entry.action;
            }
}
