#include "Spotlight/LocalSearchIndex.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fstream>

using namespace tomery::spotlight;
using tomery::libraryfs::SpotlightItem;
using Found = LocalSearchIndex::Found;

namespace {

SpotlightItem item(std::int64_t id, std::string title, std::vector<std::string> authors = {"B. Author"},
                   std::optional<std::string> summary = std::nullopt) {
    SpotlightItem i;
    i.bookID = id;
    i.title = std::move(title);
    i.authors = std::move(authors);
    i.keywords = i.authors;
    i.summary = std::move(summary);
    i.contentType = "application/epub+zip";
    i.added = 1;
    return i;
}

std::vector<std::string> identifiers(const std::vector<Found>& found) {
    std::vector<std::string> ids;
    for (const auto& f : found) ids.push_back(f.identifier);
    return ids;
}

class LocalSearchIndexTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = LocalSearchIndex::open(dir.path(), "test");
        ASSERT_TRUE(opened) << opened.error();
        index = *opened;
    }
    std::vector<std::string> search(std::string_view text) {
        auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(dir.path(), "test"));
        EXPECT_TRUE(reader) << reader.error();
        if (!reader) return {};
        auto found = reader->search(text);
        EXPECT_TRUE(found) << found.error() << " for " << text;
        return found ? identifiers(*found) : std::vector<std::string>{};
    }

    testsupport::TempDir dir;
    std::shared_ptr<LocalSearchIndex> index;
};

}  // namespace

TEST(LocalSearchIndexNames, OnlyPlainNamesNameAnIndex) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"test", true},  {"org.quennet.tomery.library", true}, {"a-b_c.9", true},
        {"", false},     {".hidden", false},                   {"..", false},
        {"a/b", false},  {"../escape", false},                 {"with space", false},
        {"é", false},    {"semi;colon", false},
    };
    for (const auto& [name, valid] : cases) EXPECT_EQ(LocalSearchIndex::isValidName(name), valid) << name;
    testsupport::TempDir dir;
    EXPECT_FALSE(LocalSearchIndex::open(dir.path(), "../escape"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "escape.sqlite"));
    EXPECT_EQ(LocalSearchIndex::fileFor("/d", "test"), std::filesystem::path("/d/Search/test.sqlite"));
}

TEST_F(LocalSearchIndexTest, ItemsTokensAndCountsAsTheIndexerNeedsThem) {
    EXPECT_EQ(index->lastToken().value_or("x"), std::nullopt);
    EXPECT_EQ(index->count().value_or(-1), 0);
    ASSERT_TRUE(index->index({item(1, "Harbour Tales"), item(2, "Quay Nights")}));
    ASSERT_TRUE(index->index({item(1, "Harbour Tales Retold")}));  // replaces book 1's item
    EXPECT_EQ(index->count().value_or(-1), 2);
    ASSERT_TRUE(index->setToken("T1"));
    EXPECT_EQ(index->lastToken().value_or(std::nullopt), "T1");
    EXPECT_EQ(search("retold"), (std::vector<std::string>{"book.1"}));
    EXPECT_TRUE(search("harbour tales").size() == 1);

    ASSERT_TRUE(index->remove({2, 99}));
    EXPECT_EQ(index->count().value_or(-1), 1);
    EXPECT_TRUE(search("quay").empty());
    ASSERT_TRUE(index->index({}));
    ASSERT_TRUE(index->remove({}));

    ASSERT_TRUE(index->removeAll());
    EXPECT_EQ(index->count().value_or(-1), 0);
    EXPECT_EQ(index->lastToken().value_or("x"), std::nullopt);
    EXPECT_TRUE(search("harbour").empty());

    // The file lives on: a new index object of the same name reads it back.
    ASSERT_TRUE(index->index({item(5, "Kept")}));
    ASSERT_TRUE(index->setToken("T2"));
    index.reset();
    auto again = LocalSearchIndex::open(dir.path(), "test");
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)->lastToken().value_or(std::nullopt), "T2");
    EXPECT_EQ((*again)->count().value_or(-1), 1);
}

TEST_F(LocalSearchIndexTest, SearchMatchesEveryWordAsAPrefixAndTreatsQueryTextAsWords) {
    auto tagged = item(4, "Notes", {"C. Writer"});
    tagged.keywords = {"humour", "C. Writer"};
    tagged.series = "Harbour Tales, book 2";
    ASSERT_TRUE(index->index({
        item(1, "Harbour Tales", {"B. Author"}),
        item(2, "A Quay", {"B. Author"}, "Somewhere near the harbour, in Zürich"),
        item(3, "Café \"AND\" NEAR( stars*", {"D. Poet"}),
        tagged,
    }));
    struct Case {
        const char* text;
        std::vector<std::string> found;
    };
    const std::vector<Case> cases = {
        {"harb", {"book.1", "book.4", "book.2"}},  // the title outweighs the series and the summary
        {"harbour tales", {"book.1", "book.4"}},
        {"author quay", {"book.2"}},
        {"zurich", {"book.2"}},
        {"cafe", {"book.3"}},
        {"HUMOUR", {"book.4"}},
        {"\"AND", {"book.3"}},
        {"AND", {"book.3"}},
        {"NEAR(", {"book.3", "book.2"}},
        {"stars*", {"book.3"}},
        {"*", {}},
        {"harbour OR quay", {}},
        {"   ", {}},
        {"nothing-like-it", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(search(c.text), c.found) << c.text;
    EXPECT_EQ(LocalSearchIndex::matchExpression(" a\"b  NEAR( "), "\"a\"\"b\"* \"NEAR(\"*");
}

TEST_F(LocalSearchIndexTest, AtMostTwentyResultsAndMetasByIdentifier) {
    std::vector<SpotlightItem> items;
    for (int i = 1; i <= 30; ++i) items.push_back(item(i, "Volume " + std::to_string(i)));
    auto withCover = item(31, "Cover Story");
    withCover.thumbnail = "/data/Covers/31.jpg";
    withCover.series = "Tales, book 1";
    items.push_back(withCover);
    ASSERT_TRUE(index->index(items));
    EXPECT_EQ(search("volume").size(), 20u);

    auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(dir.path(), "test"));
    ASSERT_TRUE(reader);
    auto metas = reader->items({"book.31", "book.999", "book.2"});
    ASSERT_TRUE(metas);
    EXPECT_EQ(*metas, (std::vector<Found>{{"book.31", "Cover Story", "by B. Author\nTales, book 1", "/data/Covers/31.jpg"},
                                          {"book.2", "Volume 2", "by B. Author", std::nullopt}}));
    EXPECT_FALSE(LocalSearchIndex::Reader::open(dir.path() / "Search" / "absent.sqlite"));
}
