// Groups of a grouped book list: boundaries, keys and titles, collapsing, and the mapping between display rows
// and book positions.
#include "Catalog/Queries/BookGroups.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using Grouping = BookFilter::Grouping;
using DisplayRow = BookGroups::Row;

namespace {

// The two names have separate roles: authorSort decides which group a row falls in, while author
// supplies the heading shown.
BookRow byAuthor(std::string authorSort, std::string author = "Someone") {
    BookRow r;
    r.authorSort = std::move(authorSort);
    r.author = std::move(author);
    return r;
}

// Takes an optional because a null series and an empty one end up in different groups.
BookRow inSeries(std::optional<std::string> series) {
    BookRow r;
    r.seriesName = std::move(series);
    return r;
}

// Three groups of 2, 3 and 1 books.
std::vector<BookRow> twoThreeOne() {
    return {byAuthor("a"), byAuthor("a"), byAuthor("b"), byAuthor("b"), byAuthor("b"), byAuthor("c")};
}

}  // namespace

TEST(BookGroups, KeysAndTitles) {
    // Key folding covers ASCII letters only. The two spellings of "Ordway, Pel" share a group, but
    // the lower-case and capital accented names, given as UTF-8 bytes, stay apart. Five rows thus
    // give four groups.
    const std::vector<BookRow> rows = {byAuthor("ordway, pel", "Pel Ordway"), byAuthor("Ordway, Pel", "Pel Ordway"),
                                       byAuthor("\xc3\xa9mile"), byAuthor("\xc3\x89mile"), byAuthor("", "")};
    const BookGroups g(rows, Grouping::author, {});
    ASSERT_EQ(g.groups.size(), 4u);
    // A group holds its key, its title, the position of its first book and its number of books.
    EXPECT_EQ(g.groups[0], (BookGroups::Group{"ordway, pel", "Pel Ordway", 0, 2}));
    EXPECT_EQ(g.groups[1].key, "\xc3\xa9mile");
    EXPECT_EQ(g.groups[2].key, "\xc3\x89mile");
    EXPECT_EQ(g.groups[3], (BookGroups::Group{"", "Unknown Author", 4, 1}));

    const BookGroups s(std::vector<BookRow>{inSeries(std::nullopt), inSeries(""), inSeries("Dune"), inSeries("DUNE")},
                       Grouping::series, {});
    ASSERT_EQ(s.groups.size(), 3u);
    // A null series gets a key of one NUL character, which keeps it apart from the empty name's
    // empty key. The length is given explicitly because a plain "\0" literal would convert to an
    // empty string.
    EXPECT_EQ(s.groups[0], (BookGroups::Group{std::string(1, '\0'), "No Series", 0, 1}));
    EXPECT_EQ(s.groups[1], (BookGroups::Group{"", "", 1, 1}));
    // "Dune" and "DUNE" fold to one key, and the title comes from the first row of the group.
    EXPECT_EQ(s.groups[2], (BookGroups::Group{"dune", "Dune", 2, 2}));
}

TEST(BookGroups, RowsExpandedAndCollapsed) {
    BookGroups g(twoThreeOne(), Grouping::author, {});
    // A header takes a row of its own, so three headers and six books fill nine rows. Book 4 is
    // the third of the group that starts at book 2, with its header at row 3: 3 + 1 + (4 - 2) =
    // row 6.
    EXPECT_EQ(g.headerRows, (std::vector<std::int64_t>{0, 3, 7}));
    EXPECT_EQ(g.rowCount, 9);
    const std::vector<std::pair<std::int64_t, std::optional<DisplayRow>>> rows = {
        {-1, std::nullopt}, {0, DisplayRow::header(0)}, {1, DisplayRow::book(0)}, {3, DisplayRow::header(1)}, {4, DisplayRow::book(2)},
        {6, DisplayRow::book(4)},  {7, DisplayRow::header(2)}, {8, DisplayRow::book(5)}, {9, std::nullopt},
    };
    for (const auto& [d, row] : rows) EXPECT_EQ(g.row(d), row) << d;
    EXPECT_EQ(g.rowOfBook(5), 8);
    EXPECT_EQ(g.rowOfBook(0), 1);
    EXPECT_EQ(g.rowOfBook(6), std::nullopt);
    EXPECT_EQ(g.groupIndex(4), 1);
    EXPECT_EQ(g.groupIndex(-1), std::nullopt);
    EXPECT_EQ(g.headerRow(2), 7);
    EXPECT_EQ(g.headerRow(3), std::nullopt);

    g.setCollapsed(1, true);
    EXPECT_TRUE(g.isCollapsed(1));
    // Collapsing hides the group's three books but keeps its header, so the count falls from 9 to
    // 6 and the next header moves from row 7 to row 4.
    EXPECT_EQ(g.headerRows, (std::vector<std::int64_t>{0, 3, 4}));
    EXPECT_EQ(g.rowCount, 6);
    EXPECT_EQ(g.rowOfBook(3), std::nullopt);
    EXPECT_EQ(g.row(5), DisplayRow::book(5));
    EXPECT_EQ(g.row(4), DisplayRow::header(2));
    // Changing a group in place must end in the same state as building with that key collapsed
    // from the start, derived rows included.
    EXPECT_EQ(g, BookGroups(twoThreeOne(), Grouping::author, {"b"}));

    const BookGroups before = g;
    // Indexes outside the groups are ignored at both ends, leaving the state unchanged.
    g.setCollapsed(7, true);
    g.setCollapsed(-1, false);
    EXPECT_EQ(g, before);
    EXPECT_FALSE(g.isCollapsed(7));
    g.setCollapsed(1, false);
    EXPECT_EQ(g, BookGroups(twoThreeOne(), Grouping::author, {}));
}

TEST(BookGroups, CollapsedKeysOnlyOfGroupsThatExist) {
    // Keys that match no group are dropped on construction, so collapsed holds no leftovers from
    // an earlier list.
    EXPECT_EQ(BookGroups(twoThreeOne(), Grouping::author, {"b", "gone"}).collapsed, std::set<std::string>{"b"});
    const BookGroups flat(twoThreeOne(), Grouping::none, {"b"});
    EXPECT_TRUE(flat.collapsed.empty());
    EXPECT_TRUE(flat.groups.empty());
    EXPECT_FALSE(flat.isGrouped());
    // Without grouping there are no headers, and a display row equals the book's position.
    EXPECT_EQ(flat.rowCount, 6);
    EXPECT_EQ(flat.row(5), DisplayRow::book(5));
    EXPECT_EQ(flat.rowOfBook(5), 5);
    EXPECT_EQ(flat.groupIndex(2), std::nullopt);
    const BookGroups empty(std::vector<BookRow>{}, Grouping::series, {"x"});
    EXPECT_EQ(empty.rowCount, 0);
    EXPECT_TRUE(empty.collapsed.empty());
    EXPECT_EQ(empty.row(0), std::nullopt);
}
