/*
 * Checks how the details of several books are merged into one value, in which a field is either
 * shared by the whole selection or mixed. The tests fill a fresh catalog through SQL, run a
 * SharedDetailsRequest for some ids and compare the resulting SharedDetails. They cover the form
 * of the request, the merge of single columns, the books left out, and the order and limit of the
 * tags. The last test keeps a request under observation and expects a new value after a change to
 * a tag link or a book.
 */
#include "ObservationTestSupport.hpp"

#include "Catalog/Observation/SharedDetails.hpp"

#include <fmt/format.h>

using namespace catalogtest;

namespace {

using V = SharedDetails::Value;

// Creates the tag unless the name exists, then links it by looking up its id by name, so two books
// given the same name share one tag row.
std::int64_t addTag(DatabaseWriter& db, std::int64_t book, const std::string& tag) {
    exec(db, "INSERT INTO \"tags\" (\"name\") VALUES (?) ON CONFLICT DO NOTHING", {tag});
    exec(db, "INSERT INTO \"bookTags\" (\"bookID\", \"tagID\") SELECT ?, \"id\" FROM \"tags\" WHERE \"name\" = ?",
         {book, tag});
    return book;
}

// A failed read is recorded as a test failure and gives the empty details, so the caller can go on
// comparing.
SharedDetails fetchDetails(DatabaseWriter& db, std::vector<std::int64_t> ids) {
    auto details = db.read([&](Connection& c) { return SharedDetailsRequest(ids).fetch(c); });
    EXPECT_TRUE(details) << details.error().description();
    return details.value_or(SharedDetails::empty());
}

}  // namespace

TEST(SharedDetails, TheIdsAreSortedAndBoundAsOneJSONArray) {
    EXPECT_EQ(SharedDetailsRequest({21, 3, 8}).idsJSON(), "[3,8,21]");
    EXPECT_EQ(SharedDetailsRequest({}).idsJSON(), "[]");
    EXPECT_EQ(SharedDetailsRequest({8, 3}), SharedDetailsRequest({3, 8}));
    // Requests that compare equal must also hash equal to work as keys in a hashed container.
    // Sorting the ids makes {8, 3} and {3, 8} the same request.
    EXPECT_EQ(std::hash<SharedDetailsRequest>{}(SharedDetailsRequest({8, 3})),
              std::hash<SharedDetailsRequest>{}(SharedDetailsRequest({3, 8})));
    EXPECT_NE(SharedDetailsRequest({3}), SharedDetailsRequest({3, 8}));
}

TEST(SharedDetails, EachFieldIsTheOneSharedValueOrMixed) {
    // Two books per case; the column is set to the two values given (NULL for none).
    struct Case {
        const char* column;
        std::optional<std::string> first, second;
        // A pointer to member, so that one loop can check a different field for each row of the
        // table.
        V SharedDetails::*field;
        V expected;
    };
    // Empty and missing differ by column: two empty publishers share the value "", while two empty
    // authors count as having none. Case matters too, so Acme and ACME are mixed.
    const Case cases[] = {
        {"seriesName", "Dune", "Dune", &SharedDetails::series, V::same("Dune")},
        {"seriesName", "Dune", std::nullopt, &SharedDetails::series, V::mixed()},
        {"seriesName", std::nullopt, std::nullopt, &SharedDetails::series, V::same()},
        {"publisher", "Acme", "ACME", &SharedDetails::publisher, V::mixed()},
        {"publisher", "", "", &SharedDetails::publisher, V::same("")},
        {"author", "", "", &SharedDetails::authors, V::same()},
        {"author", "Ann", "Bob", &SharedDetails::authors, V::mixed()},
        {"published", "2001", "2001", &SharedDetails::published, V::same("2001")},
        {"language", "en", "fr", &SharedDetails::language, V::mixed()},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(fmt::format("{}: {} / {}", test.column, test.first.value_or("NULL"), test.second.value_or("NULL")));
        // A new catalog for each case, so books of earlier cases can't affect the result.
        ObservationRig rig;
        std::vector<std::int64_t> ids;
        for (const auto& value : {test.first, test.second}) {
            auto id = insertBook(*rig.db, fmt::format("Book {}", ids.size()));
            // A column name can't be bound as a parameter, so it is formatted into the SQL; the
            // value itself is bound, with an empty DatabaseValue for NULL.
            exec(*rig.db, fmt::format("UPDATE \"books\" SET \"{}\" = ? WHERE \"id\" = ?", test.column),
                 {value ? DatabaseValue(*value) : DatabaseValue(), id});
            ids.push_back(id);
        }
        const auto details = fetchDetails(*rig.db, ids);
        EXPECT_EQ(details.count, 2);
        EXPECT_EQ(details.*test.field, test.expected);
    }
}

TEST(SharedDetails, DeletedBooksAndUnknownIdsAreLeftOut) {
    ObservationRig rig;
    auto kept = insertBook(*rig.db, "Kept");
    auto gone = insertBook(*rig.db, "Gone");
    exec(*rig.db, "UPDATE \"books\" SET \"seriesName\" = 'S' WHERE \"id\" = ?", {kept});
    exec(*rig.db, "UPDATE \"books\" SET \"deletedAt\" = 5 WHERE \"id\" = ?", {gone});
    addTag(*rig.db, gone, "hidden");
    // Of the three ids only kept counts: gone has a deletedAt, and 999 was not inserted. The
    // missing series of gone must not turn "S" into mixed.
    auto details = fetchDetails(*rig.db, {kept, gone, 999});
    EXPECT_EQ(details.count, 1);
    EXPECT_EQ(details.series, V::same("S"));
    EXPECT_TRUE(details.tags.empty());

    EXPECT_EQ(fetchDetails(*rig.db, {gone}), SharedDetails::empty());
    EXPECT_EQ(fetchDetails(*rig.db, {}), SharedDetails::empty());
}

TEST(SharedDetails, TheFirst40TagsMostUsedFirstAndTheCountOfAll) {
    ObservationRig rig;
    auto one = insertBook(*rig.db, "One");
    auto two = insertBook(*rig.db, "Two");
    for (int i = 0; i < 55; ++i) addTag(*rig.db, one, fmt::format("tag {:02}", i));
    addTag(*rig.db, two, "tag 54");
    addTag(*rig.db, two, "Beta");
    addTag(*rig.db, two, "alpha");
    addTag(*rig.db, one, "alpha");
    auto details = fetchDetails(*rig.db, {one, two});
    // 55 numbered tags plus Beta and alpha make 57. The count covers them all, while the list
    // stops at 40.
    EXPECT_EQ(details.tagCount, 57);
    ASSERT_EQ(details.tags.size(), 40u);
    // Two tags are on both books, alpha and tag 54, so they lead with a count of 2; the rest have
    // 1 and follow by name.
    EXPECT_EQ(details.tags[0], (SharedDetails::TagCount{"alpha", 2}));
    EXPECT_EQ(details.tags[1], (SharedDetails::TagCount{"tag 54", 2}));
    EXPECT_EQ(details.tags[2], (SharedDetails::TagCount{"Beta", 1})) << "ties by name, case ignored";
    EXPECT_EQ(details.tags[3].name, "tag 00");
}

TEST(SharedDetails, ObservedTheValueFollowsTheBooksAndTheirTags) {
    ObservationRig rig;
    auto one = insertBook(*rig.db, "One");
    auto two = insertBook(*rig.db, "Two");
    std::vector<SharedDetails> seen;
    auto observation = QueryObservation<SharedDetailsRequest>::make(
        SharedDetailsRequest({two, one}), rig.db, rig.edits, 0.5, rig.runtime,
        [&](const auto& result, ObservationDelivery) {
            if (result) rig.main->post([&seen, value = **result] { seen.push_back(value); });
        });
    observation->start();
    rig.settle();
    addTag(*rig.db, one, "sea");  // "bookTags" has no row ids: the commit's changes still count
    // Goes past the 0.5 given to the observation, so the change is delivered before the next one
    // is made and the two are not merged.
    rig.pass(0.6);
    exec(*rig.db, "UPDATE \"books\" SET \"language\" = 'en' WHERE \"id\" = ?", {one});
    rig.pass(0.6);
    // One value from the start, one after the tag and one after the language.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[1].tags, (std::vector<SharedDetails::TagCount>{{"sea", 1}}));
    // Only one of the two books has a language now, and a value beside none is mixed.
    EXPECT_EQ(seen[2].language, V::mixed());
}
