// review_fix over a library engine: fixes recorded in the catalog, decided through the real fixer; the refusals in
// their order, and a fixer that fails part-way.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/ReviewFixTool.hpp"
#include "Catalog/Stores/FixStore.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
namespace catalog = tomery::catalog;

namespace {

// Records fixes, runs review_fix on them and reads the outcome back with SQL, so the tests check
// the stored book and fix as well as the reply.
struct FixHost : LibraryHost {
    // A book "Old <n>" by Ann Author with a fix in `state` that proposes the title "New", publisher "Pub" and
    // language "fr"; the fix's id.
    std::int64_t fixFor(const std::string& name, catalog::FixState state = catalog::FixState::proposed) const {
        const auto book = catalogtest::insertBook(db(), name);
        tomery::metadata::BookMetadata previous;
        previous.title = name;
        previous.authors = {{"Ann Author", "Author, Ann"}};
        // Copied from the previous details, so the authors stay the same and the fix differs in
        // title, publisher and language alone.
        auto proposed = previous;
        proposed.title = "New";
        proposed.publisher = "Pub";
        proposed.language = "fr";
        catalog::FixStore::Draft draft;
        draft.bookID = book;
        draft.bookTitle = name;
        draft.state = state;
        draft.confidence = 90;
        draft.threshold = 80;
        draft.reasoning = "Known.";
        draft.proposed = proposed;
        draft.previous = previous;
        // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to
        // return an id. If recording fails, the line below returns the id of an earlier fix or
        // none.
        EXPECT_TRUE(services.fixes->record(draft));
        // The fix just recorded has the highest id, because the tests record them one after
        // another.
        return number("SELECT max(id) FROM bookFixes");
    }
    std::string review(const JSON& arguments) const { return reply("review_fix", arguments); }
    // Gives "title|publisher|language|state", with "-" for a null. As the tests below show, state
    // 0 is proposed, 1 applied, 3 rejected and 4 undone. So "Kept|Pub|fr|1" is an applied fix
    // whose book kept its title.
    std::string details(std::int64_t fix) const {
        return text("SELECT b.title || '|' || ifnull(b.publisher, '-') || '|' || ifnull(b.language, '-') || '|' || "
                    "f.state FROM bookFixes f JOIN books b ON b.id = f.bookID WHERE f.id = " +
                    std::to_string(fix));
    }
};

JSON ids(std::initializer_list<JSON> items) { return JSON::array(items); }

TEST(ReviewFixTool, AcceptRejectAndUndoMoveFixesAndBooks) {
    FixHost host;
    const auto kept = host.fixFor("Kept");
    const auto turnedDown = host.fixFor("Turned");
    const auto book = host.number("SELECT bookID FROM bookFixes WHERE id = " + std::to_string(kept));
    // The same fix is named twice but decided and listed once. keep_fields holds back the title,
    // so the book takes just the publisher and the language.
    EXPECT_EQ(host.review(JSON::object({{"decision", "accept"}, {"fix_ids", ids({kept, kept})},
                                        {"keep_fields", JSON::array({"title"})}})),
              "{\"accepted\":[" + std::to_string(kept) + "],\"books\":[" + std::to_string(book) + "]}");
    EXPECT_EQ(host.details(kept), "Kept|Pub|fr|1");
    // The first fix has moved to state 1, so the query picks just the second, as expect says. Its
    // book was inserted right after the first, hence book + 1. Rejecting leaves the book as it
    // was.
    EXPECT_EQ(host.review(JSON::object({{"decision", "reject"}, {"where", "SELECT id FROM bookFixes WHERE state = 0"},
                                        {"expect", 1}})),
              "{\"books\":[" + std::to_string(book + 1) + "],\"rejected\":[" + std::to_string(turnedDown) + "]}");
    EXPECT_EQ(host.details(turnedDown), "Turned|-|-|3");
    // Undo puts back the details from before the fix: publisher and language are null again. The
    // fix moves on to state 4 and doesn't return to proposed.
    EXPECT_EQ(host.review(JSON::object({{"decision", "undo"}, {"fix_ids", ids({kept})}})),
              "{\"books\":[" + std::to_string(book) + "],\"undone\":[" + std::to_string(kept) + "]}");
    EXPECT_EQ(host.details(kept), "Kept|-|-|4");

    // Apply Anyway: a left-alone fix takes every proposed field.
    const auto leftAlone = host.fixFor("Alone", catalog::FixState::leftAlone);
    // No keep_fields here, so the title changes as well.
    EXPECT_FALSE(host.call("review_fix", JSON::object({{"decision", "accept"}, {"fix_ids", ids({leftAlone})}})).isError);
    EXPECT_EQ(host.details(leftAlone), "New|Pub|fr|1");
}

TEST(ReviewFixTool, RefusesBeforeDecidingAnything) {
    FixHost host;
    const auto proposed = host.fixFor("One");
    // The starting states cover what a decision can meet: a proposed fix, an applied one, one
    // whose book is in Recently Deleted and, below, twelve failed ones.
    const auto applied = host.fixFor("Two", catalog::FixState::applied);
    const auto deleted = host.fixFor("Three");
    host.execute("UPDATE books SET deletedAt = 5 WHERE title = 'Three'");
    std::vector<std::int64_t> many;
    // Twelve, because a refusal names ten fixes and counts the rest: the undo case below expects
    // ten ids "and 2 more".
    for (int i = 0; i < 12; ++i) many.push_back(host.fixFor("Many " + std::to_string(i), catalog::FixState::failed));
    JSON::Array manyIDs;
    for (auto id : many) manyIDs.emplace_back(id);
    const auto s = [](std::int64_t n) { return std::to_string(n); };

    // Some cases fix the order of the checks. The unknown field is refused though no fixes are
    // named, so fields are read before the choice of fixes. Where a good fix stands beside an
    // unfit one, the whole call is refused, and the good one stays undecided.
    const std::vector<std::pair<JSON, std::string>> cases = {
        {JSON::object({{"decision", "Accept"}, {"fix_ids", ids({proposed})}}),
         "Unknown decision \u201CAccept\u201D: accept, reject, undo."},
        {JSON::object({{"fix_ids", ids({proposed})}}), "\u201Cdecision\u201D is required."},
        {JSON::object({{"decision", "accept"}, {"keep_fields", JSON::array({"subtitle"})}}),
         "Unknown field \u201Csubtitle\u201D."},
        {JSON::object({{"decision", "reject"}, {"fix_ids", ids({proposed})}, {"keep_fields", JSON::array({"title"})}}),
         "keep_fields only goes with accept."},
        {JSON::object({{"decision", "reject"}}),
         "Say which fixes: \u201Cfix_ids\u201D, or \u201Cwhere\u201D with \u201Cexpect\u201D."},
        {JSON::object({{"decision", "accept"}, {"fix_ids", ids({99})}}), "There is no fix 99. Nothing was done."},
        {JSON::object({{"decision", "accept"}, {"fix_ids", ids({proposed, applied})}}),
         "Fix " + s(applied) + " can't take \u201Caccept\u201D: only a proposed or left-alone fix can be accepted. "
                               "Nothing was done."},
        {JSON::object({{"decision", "undo"}, {"fix_ids", JSON(manyIDs)}}),
         "Fix " + s(many[0]) + ", " + s(many[1]) + ", " + s(many[2]) + ", " + s(many[3]) + ", " + s(many[4]) + ", " +
             s(many[5]) + ", " + s(many[6]) + ", " + s(many[7]) + ", " + s(many[8]) + ", " + s(many[9]) +
             " and 2 more can't take \u201Cundo\u201D: only an applied fix can be undone. Nothing was done."},
        {JSON::object({{"decision", "accept"}, {"fix_ids", ids({proposed, deleted})}}),
         "The books of fix " + s(deleted) + " are deleted or in Recently Deleted. Put them back first. Nothing was "
                                            "done."},
        {JSON::object({{"decision", "reject"}, {"where", "SELECT id FROM bookFixes WHERE 0"}, {"expect", 1}}),
         "That picks 0 fixes, not the 1 expected. Nothing was changed."},
    };
    for (const auto& [arguments, refusal] : cases)
        EXPECT_EQ(host.review(arguments), "error: " + refusal) << arguments.encoded();
    // Checked once after all the cases, so a fix decided by one of them would raise the count.
    EXPECT_EQ(host.number("SELECT count(*) FROM bookFixes WHERE state IN (1, 3, 4)"), 1);  // the applied one only

    // Rejecting checks no book; an empty match with expect 0 decides nothing.
    EXPECT_EQ(host.review(JSON::object({{"decision", "reject"}, {"fix_ids", ids({deleted})}})),
              "{\"books\":[" + s(host.number("SELECT bookID FROM bookFixes WHERE id = " + s(deleted))) +
                  "],\"rejected\":[" + s(deleted) + "]}");
    // The same query with expect 1 was refused above. Here the count agrees, so the call succeeds
    // with empty lists.
    EXPECT_EQ(host.review(JSON::object({{"decision", "reject"}, {"where", "SELECT id FROM bookFixes WHERE 0"},
                                        {"expect", 0}})),
              R"({"books":[],"rejected":[]})");

    // The fixer is taken out of a copy, so the host keeps its own. The tool is then built straight
    // from that copy and not reached through the host.
    auto services = host.services;
    services.fixer.reset();
    const auto tool = tomery::assistant::reviewFixTool(services);
    // "Accept" is also an unknown decision. Getting the message about the fixer instead shows that
    // the fixer is checked before the arguments.
    const auto absent = tool.run(tomery::assistant::Arguments{JSON::Object{{"decision", "Accept"}}});
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().description, "AI fixes aren't available here.");
}

TEST(ReviewFixTool, AFixerFailingPartWayNamesTheFixesDecidedBeforeIt) {
    FixHost host;
    const auto first = host.fixFor("First");
    const auto second = host.fixFor("Second");
    const auto third = host.fixFor("Third");
    const auto fourth = host.fixFor("Fourth");
    // The third book's details can't be written.
    host.execute("CREATE TRIGGER refuse BEFORE UPDATE ON books WHEN OLD.title = 'Third' BEGIN "
                 "SELECT RAISE(ABORT, 'held on purpose'); END");
    // The fixes are decided in the order given, so the trigger lets two through, stops the third
    // and leaves the fourth untouched.
    const auto reply = host.call("review_fix", JSON::object({{"decision", "accept"},
                                                             {"fix_ids", ids({first, second, third, fourth})}}));
    EXPECT_TRUE(reply.isError);
    // The first two fixes are not rolled back, so the error has to name them: without that the
    // caller couldn't tell which books have changed.
    EXPECT_TRUE(reply.text.ends_with(" Fixes decided before it: " + std::to_string(first) + ", " +
                                     std::to_string(second) + "."))
        << reply.text;
    // The trigger's own message has to come through, so that the caller learns why the fix failed.
    EXPECT_NE(reply.text.find("held on purpose"), std::string::npos) << reply.text;
    EXPECT_EQ(host.details(first), "New|Pub|fr|1");
    EXPECT_EQ(host.details(second), "New|Pub|fr|1");
    // The third fix stays in state 0 along with its unchanged book, so the two still agree after
    // the failure.
    EXPECT_EQ(host.details(third), "Third|-|-|0");
    EXPECT_EQ(host.details(fourth), "Fourth|-|-|0");
}

}  // namespace
