/*
 * Pins the words and JSON used to tell what is on screen and to ask for something else. Scope
 * words go through parseScope and, when accepted, straight into scopeJSON, so a row of the table
 * checks parsing and writing together. The other word lists are turned into values and back, and
 * reader and screen objects are compared as encoded text, whose keys stand in alphabetical order.
 * No library or window is opened.
 */
#include "Assistant/ShownScreen.hpp"

#include <gtest/gtest.h>

using namespace tomery::assistant;
using Scope = tomery::catalog::BookFilter::Scope;

namespace {

TEST(ShownScreen, ParseScopeReadsEachWordWithItsNameOrIdAndRefusesTheRest) {
    const struct {
        std::string word;
        // An unset optional means the argument was left out, which differs from an empty text:
        // `following` with "" gives the name "", without a name it gives null, while `series`
        // refuses "" as a missing name.
        std::optional<std::string> name;
        std::optional<std::int64_t> id;
        std::string expected;  // the scope's JSON, or "error: …"
    } cases[] = {
        {"all", {}, {}, R"({"scope":"all"})"},
        {"now_reading", {}, {}, R"({"scope":"now_reading"})"},
        {"series", "Dune", {}, R"({"name":"Dune","scope":"series"})"},
        {"author", "Le Guin", {}, R"({"name":"Le Guin","scope":"author"})"},
        {"person", {}, 3, R"({"id":3,"scope":"person"})"},
        {"collection", {}, 5, R"({"id":5,"scope":"collection"})"},
        {"on_device", {}, 2, R"({"id":2,"scope":"on_device"})"},
        {"waiting", {}, {}, R"({"id":null,"scope":"waiting"})"},
        {"waiting", {}, 7, R"({"id":7,"scope":"waiting"})"},
        {"following", "", {}, R"({"name":"","scope":"following"})"},
        {"following", {}, {}, R"({"name":null,"scope":"following"})"},
        {"series", "", {}, "error: Scope series needs a name."},
        {"tag", {}, {}, "error: Scope tag needs a name."},
        {"series", "Dune", 4, "error: Scope series takes a name, not an id."},
        {"person", "Ann", 3, "error: Scope person takes an id, not a name."},
        {"person", {}, {}, "error: Scope person needs an id."},
        {"waiting", "Kindle", {}, "error: Scope waiting takes an id, not a name."},
        {"following", {}, 1, "error: Scope following takes a series name, or nothing."},
        {"all", "x", {}, "error: Scope all takes no name or id."},
        {"nobody", {}, 1, "error: Scope nobody takes no name or id."},
        {"All", {}, {},
         "error: Unknown scope \u201CAll\u201D: all, recently_added, recently_deleted, now_reading, series, tag, "
         "author, person, nobody, on_device, waiting, collection, following."},
    };
    for (const auto& c : cases) {
        const auto scope = parseScope(c.word, c.name, c.id);
        // Success and refusal are folded into one string, so one column can hold either. The word
        // person with id 3 ends as {"id":3,"scope":"person"}; without an id it ends as the error
        // text after "error: ".
        const std::string got = scope ? scopeJSON(*scope).encoded() : "error: " + scope.error().description;
        EXPECT_EQ(got, c.expected) << c.word;
    }
}

TEST(ShownScreen, WordsGoBothWaysAndReaderAndScreenObjectsHaveTheirKeys) {
    for (auto word : showwords::openHow) EXPECT_EQ(showwords::word(*showwords::openHowFrom(word)), word);
    for (auto word : showwords::readerSteps) EXPECT_EQ(showwords::word(*showwords::readerStepFrom(word)), word);
    for (auto word : showwords::windows) EXPECT_EQ(showwords::word(*showwords::windowFrom(word)), word);
    // A word that isn't in the list gives no value rather than a default, and a capital letter is
    // enough to make it unknown.
    EXPECT_FALSE(showwords::openHowFrom("Open"));
    EXPECT_FALSE(showwords::layoutFrom("grid"));

    const ShownReader reader{4, "Trees", "Roots", 0.5, false};
    EXPECT_EQ(readerJSON(reader).encoded(),
              R"({"book":4,"chapter":"Roots","fraction":0.5,"ownWindow":false,"title":"Trees"})");
    // Services with nothing set are enough here, as neither screen has a library window to
    // describe.
    AssistantServices none;
    EXPECT_EQ(screenJSON(ShownScreen{std::nullopt, reader}, none)->encoded(),
              R"({"libraryWindow":null,"reader":{"book":4,"chapter":"Roots","fraction":0.5,"ownWindow":false,)"
              R"("title":"Trees"}})");
    EXPECT_EQ(screenJSON(ShownScreen{}, none)->encoded(), R"({"libraryWindow":null,"reader":null})");

    ShowRequest request;
    EXPECT_TRUE(request.isEmpty());
    request.reader = ShowRequest::ReaderStep::next;
    EXPECT_FALSE(request.isEmpty());
    // A reader step makes the request non-empty yet stays within the reader. Adding a pane asks
    // for more, even though the step is still set.
    EXPECT_FALSE(request.asksBeyondReader());
    request.pane = "devices";
    EXPECT_TRUE(request.asksBeyondReader());
}

}  // namespace
