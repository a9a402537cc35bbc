/*
 * Checks how a DuplicateIndex judges an offered book: as a file it already has, as another format
 * of a known book, or as new. Two builders make records and offers, library() fills an index with
 * four books, and a table of offers is run against it through decide(). Hashes that agree on one
 * book settle a case without a title; otherwise the title rules get their turn. The later tests
 * read the lookup maps after add(), addHash() and rekey().
 */
#include "Catalog/Stores/DuplicateIndex.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using tomery::catalog::DuplicateIndex;
using Reason = DuplicateIndex::Reason;

namespace {

// The default title "Known" plays no part in matching, because the keys come from the candidate
// passed beside this record to add(). Records titled "Known" below are still found as "Dune".
DuplicateIndex::Known known(std::int64_t id, std::set<std::string> formats, std::string title = "Known",
                            std::string path = "/lib/book") {
    return {id, std::move(title), std::move(path), std::move(formats)};
}

// Files come third here but last in the braces. Language and ISBN share one type, so swapping them
// in the braces would still compile and quietly change what the cases check.
DuplicateIndex::Candidate candidate(std::optional<std::string> title, std::optional<std::string> author,
                                    std::vector<DuplicateIndex::OfferedFile> files = {},
                                    std::optional<std::string> language = std::nullopt,
                                    std::optional<std::string> isbn = std::nullopt, bool titleIsReal = true) {
    return {std::move(title), std::move(author), std::move(language), std::move(isbn), titleIsReal, std::move(files)};
}

// A library of four books:
//   1 "The Salt Road" by Jane Doe, French, epub with hash h1 and h2, ISBN 0-306-40615-2
//   2 "Low Tide" by John Roe, pdf with hash h3
//   3 "Harbour" by Ann Poe, no language, ISBN 978-0-19-852663-6
//   4 "Winter" by Bo Lee, German, mobi
DuplicateIndex library() {
    DuplicateIndex index;
    // Two hashes let an offer of two files match this book file by file. The ten-digit ISBN is
    // keyed in its thirteen-digit form, so offers carrying either form meet it.
    index.add(known(1, {"epub"}, "The Salt Road"),
              candidate("The Salt Road", "Jane Doe", {{"epub", "h1"}, {"epub", "h2"}}, "fr", "0-306-40615-2"));
    index.add(known(2, {"pdf"}, "Low Tide"), candidate("Low Tide", "John Roe", {{"pdf", "h3"}}));
    // No files are described, so this book has no hash and its formats come from the record alone.
    // That is why a pdf offered for it later isn't reported as missing.
    index.add(known(3, {"epub", "pdf"}, "Harbour"), candidate("Harbour", "Ann Poe", {}, std::nullopt, "9780198526636"));
    index.add(known(4, {"mobi"}, "Winter"), candidate("Winter", "Bo Lee", {{"mobi", std::nullopt}}, "de"));
    return index;
}

// With an empty id the loop checks just that the offer is new, so reason and missing are then
// ignored and can keep their defaults.
struct DecideCase {
    std::string name;
    DuplicateIndex::Candidate offer;
    bool matchByTitle;
    std::optional<std::int64_t> id;  // none: new
    Reason reason = Reason::sameFile;
    std::vector<std::string> missing = {};
};

}  // namespace

TEST(DuplicateIndex, Decisions) {
    const DuplicateIndex index = library();
    // Languages clash when both are given and differ: "de" against "fr" is new, "fre" against "fr"
    // matches, and a side without a language fits the other. An ISBN needs a matching title too:
    // 0306406152 with "Another Road" is new although book 1 has that ISBN and that author.
    const std::vector<DecideCase> cases = {
        {"both hashes of one book", candidate("Other", "X", {{"epub", "h1"}, {"pdf", "h2"}}), true, 1, Reason::sameFile},
        {"same file without title matching", candidate("Other", "X", {{"epub", "h1"}}), false, 1, Reason::sameFile},
        {"same file with a placeholder title", candidate("Untitled", std::nullopt, {{"pdf", "h3"}}, std::nullopt,
                                                          std::nullopt, false), true, 2, Reason::sameFile},
        {"hashes of two books", candidate("Other", "X", {{"epub", "h1"}, {"pdf", "h3"}}), true, std::nullopt},
        {"one file unhashed", candidate("Other", "X", {{"epub", "h1"}, {"pdf", std::nullopt}}), true, std::nullopt},
        {"unhashed file falls to title rule", candidate("Salt Road", "Doe, Jane", {{"epub", "h1"}, {"pdf", std::nullopt}}),
         true, 1, Reason::sameTitleAndAuthor, {"pdf"}},
        {"title and author", candidate("the salt road (Hardcover)", "DOE JANE", {{"azw3", "zz"}}), true, 1,
         Reason::sameTitleAndAuthor, {"azw3"}},
        {"title and author, other authors ignored", candidate("Low Tide", "John Roe & Ann Poe", {{"pdf", "new"}}), true,
         2, Reason::sameTitleAndAuthor, {}},
        {"matchByTitle off", candidate("Low Tide", "John Roe", {{"epub", "new"}}), false, std::nullopt},
        {"title not real", candidate("Low Tide", "John Roe", {{"epub", "new"}}, std::nullopt, std::nullopt, false), true,
         std::nullopt},
        {"title without key", candidate("Untitled", "John Roe", {{"epub", "new"}}), true, std::nullopt},
        {"language mismatch", candidate("The Salt Road", "Jane Doe", {{"pdf", std::nullopt}}, "de"), true, std::nullopt},
        {"language matches in another form", candidate("The Salt Road", "Jane Doe", {{"pdf", std::nullopt}}, "fre"), true, 1,
         Reason::sameTitleAndAuthor, {"pdf"}},
        {"offer without language", candidate("The Salt Road", "Jane Doe", {{"pdf", std::nullopt}}), true, 1, Reason::sameTitleAndAuthor,
         {"pdf"}},
        {"known book without language", candidate("Harbour", "Ann Poe", {{"mobi", std::nullopt}}, "it"), true, 3,
         Reason::sameTitleAndAuthor, {"mobi"}},
        {"isbn and title", candidate("Salt Road", "Somebody Else", {{"mobi", std::nullopt}}, std::nullopt, "978-0-306-40615-7"), true, 1,
         Reason::sameISBNAndTitle, {"mobi"}},
        {"isbn and title, no author", candidate("Harbour", std::nullopt, {{"pdf", std::nullopt}}, std::nullopt, "0198526636"), true, 3,
         Reason::sameISBNAndTitle, {}},
        {"isbn with other title", candidate("Another Road", "Jane Doe", {{"mobi", std::nullopt}}, std::nullopt, "0306406152"), true,
         std::nullopt},
        {"isbn and title, language mismatch", candidate("Salt Road", "X", {{"mobi", std::nullopt}}, "es", "0306406152"), true,
         std::nullopt},
        {"nothing in common", candidate("Deep Water", "Jane Doe", {{"epub", "h9"}}), true, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decision = index.decide(c.offer, c.matchByTitle);
        if (!c.id) {
            EXPECT_TRUE(decision.isNew()) << c.name;
            continue;
        }
        // ASSERT leaves the test on failure, which is needed because the next lines dereference
        // existing.
        ASSERT_FALSE(decision.isNew()) << c.name;
        EXPECT_EQ(decision.existing->book.id, *c.id) << c.name;
        EXPECT_EQ(decision.existing->reason, c.reason) << c.name;
        // A file match is expected to report nothing missing: the first case offers h2 as a pdf,
        // book 1 is recorded as epub alone, and the list is still empty. Under the title rules it
        // names the offered formats the book lacks.
        EXPECT_EQ(decision.existing->missing, c.missing) << c.name;
    }
}

TEST(DuplicateIndex, FirstCompatibleIdUnderAWorkKeyDecides) {
    DuplicateIndex index;
    index.add(known(1, {"epub"}), candidate("Dune", "Frank Herbert", {}, "fr", "0-306-40615-2"));
    index.add(known(2, {"pdf"}), candidate("Dune", "Frank Herbert", {}, "en"));
    index.add(known(3, {"mobi"}), candidate("Dune", "Frank Herbert", {}, "en"));
    // Three books share title and author. Book 1 is passed over because French clashes with "en",
    // and of the two English ones 2 wins over 3.
    auto d = index.decide(candidate("Dune", "Herbert, Frank", {{"azw3", std::nullopt}}, "en"), true);
    ASSERT_FALSE(d.isNew());
    EXPECT_EQ(d.existing->book.id, 2);

    // The region doesn't count, so "fr-CA" fits the "fr" of book 1, while "ja" fits none of the
    // three.
    auto french = index.decide(candidate("Dune", "Frank Herbert", {{"epub", std::nullopt}}, "fr-CA"), true);
    EXPECT_EQ(french.existing->book.id, 1);
    EXPECT_TRUE(index.decide(candidate("Dune", "Frank Herbert", {{"epub", std::nullopt}}, "ja"), true).isNew());
}

TEST(DuplicateIndex, MissingFormatsKeepOfferOrderOnce) {
    // Offered formats come first, known ones second. Names are compared as written, so both sides
    // must use the same case: "EPUB" is missing beside "epub".
    EXPECT_EQ(DuplicateIndex::missingFormats({"epub", "epub", "pdf"}, {"epub"}), (std::vector<std::string>{"pdf"}));
    EXPECT_EQ(DuplicateIndex::missingFormats({"epub", "epub", "pdf"}, {"pdf"}), (std::vector<std::string>{"epub"}));
    EXPECT_EQ(DuplicateIndex::missingFormats({"mobi", "azw3", "mobi"}, {}), (std::vector<std::string>{"mobi", "azw3"}));
    EXPECT_TRUE(DuplicateIndex::missingFormats({"EPUB"}, {"EPUB"}).empty());
    EXPECT_EQ(DuplicateIndex::missingFormats({"EPUB"}, {"epub"}), (std::vector<std::string>{"EPUB"}));
}

TEST(DuplicateIndex, AddingTwiceUnitesFormatsAndKeepsFirstRealKeys) {
    DuplicateIndex index;
    // Without a real title this add stores the format and the hash but fixes no keys. The language
    // stays open as well, which is why "en" from the next add is kept and not "fr".
    index.add(known(7, {"epub"}, "", ""), candidate("IMG_0042", "Ann Poe", {{"epub", "a"}}, "fr", std::nullopt, false));
    EXPECT_FALSE(index.titleKeys().contains(7)) << "a title that isn't real keys nothing";
    index.add(known(7, {"pdf"}, "Harbour", "/lib/harbour.pdf"), candidate("Harbour", "Ann Poe", {{"pdf", "b"}}, "en"));
    // The keys were settled by "Harbour", so the title, author, language and ISBN offered here are
    // dropped while mobi still joins the formats. The empty title and path in the record don't
    // wipe the stored ones.
    index.add(known(7, {"mobi"}, "", ""), candidate("Other Title", "Bo Lee", {{"mobi", "a"}}, "de", "0306406152"));

    const auto& book = index.books().at(7);
    EXPECT_EQ(book.formats, (std::set<std::string>{"epub", "pdf", "mobi"}));
    EXPECT_EQ(book.title, "Harbour");
    EXPECT_EQ(book.mainPath, "/lib/harbour.pdf");
    EXPECT_EQ(index.titleKeys().at(7), "harbour");
    EXPECT_EQ(index.languages().at(7), "en");
    EXPECT_TRUE(index.byISBN().empty()) << "keys of a later description never count";
    EXPECT_EQ(index.byWork().size(), 1u);
    EXPECT_EQ(index.byHash().at("a"), 7);
    EXPECT_EQ(index.byHash().at("b"), 7);
}

TEST(DuplicateIndex, HashesStayWithTheFirstClaimant) {
    DuplicateIndex index;
    index.add(known(1, {"epub"}), candidate("One", "A", {{"epub", "h"}}));
    index.add(known(2, {"epub"}), candidate("Two", "B", {{"epub", "h"}, {"epub", "g"}}));
    // Book 1 claimed "h" and book 2 claimed "g" through add(), so neither of these two calls moves
    // a hash.
    index.addHash("h", 2);
    index.addHash("g", 1);
    index.addHash("n", 99);  // unknown book: nothing
    index.addHash("m", 1);
    EXPECT_EQ(index.byHash().at("h"), 1);
    EXPECT_EQ(index.byHash().at("g"), 2);
    EXPECT_EQ(index.byHash().at("m"), 1);
    EXPECT_FALSE(index.byHash().contains("n"));
    EXPECT_EQ(index.decide(candidate("x", "y", {{"epub", "m"}, {"epub", "h"}}), false).existing->book.id, 1);
}

TEST(DuplicateIndex, RekeyMovesEverythingOfTheOldID) {
    DuplicateIndex index = library();
    // This ISBN is also that of book 1, so the list under it holds two ids and shows that rekey()
    // replaces just the moved one.
    index.add(known(-1, {"azw3"}, "Deep Water", ""),
              candidate("Deep Water", "Kim Sun", {{"azw3", "p1"}, {"azw3", "p2"}}, "ko", "0306406152"));
    const DuplicateIndex before = index;

    index.rekey(-1, -1);
    index.rekey(-5, 57);
    EXPECT_EQ(index, before) << "equal ids or an unknown old id change nothing";

    index.rekey(-1, 57);
    EXPECT_FALSE(index.books().contains(-1));
    EXPECT_EQ(index.books().at(57).id, 57);
    EXPECT_EQ(index.books().at(57).title, "Deep Water");
    EXPECT_EQ(index.byHash().at("p1"), 57);
    EXPECT_EQ(index.byHash().at("p2"), 57);
    EXPECT_EQ(index.byHash().at("h1"), 1);
    EXPECT_EQ(index.titleKeys().at(57), "deep water");
    EXPECT_EQ(index.languages().at(57), "ko");
    EXPECT_FALSE(index.titleKeys().contains(-1));
    EXPECT_EQ(index.byISBN().at("9780306406157"), (std::vector<std::int64_t>{1, 57}));
    EXPECT_EQ(index.byWork().at({"deep water", "kim sun"}), (std::vector<std::int64_t>{57}));
    EXPECT_EQ(index.decide(candidate("Deep Water", "Sun Kim", {{"epub", std::nullopt}}), true).existing->book.id, 57);
    EXPECT_EQ(index.decide(candidate("?", "?", {{"azw3", "p2"}}), true).existing->book.id, 57);

    index.rekey(57, 2);  // replaces the record under 2; lists keep both entries
    EXPECT_EQ(index.books().at(2).title, "Deep Water");
    // h3 came from "Low Tide", whose record was just replaced. It still points to id 2, so that
    // file now leads to the "Deep Water" record.
    EXPECT_EQ(index.byHash().at("h3"), 2);
    EXPECT_EQ(index.byHash().at("p1"), 2);
}
