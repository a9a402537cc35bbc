/*
 * Pins down which volumes found for a series are offered as new, given what the library already
 * holds. A table of found volumes, holdings and authors goes through ReleaseFilter::candidates,
 * and the titles that come back are compared. The last test covers the step before that:
 * ReleaseFilter::owned builds such holdings from rows of the books table. A separate table checks
 * the codes that lookupLanguage gives for language tags.
 */
#include "Catalog/Stores/ReleaseFilter.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "CatalogTestSupport.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;
using namespace catalogtest;

namespace {

FoundVolume volume(std::string title, std::optional<double> index = std::nullopt,
                   std::optional<std::string> date = std::nullopt, std::vector<std::string> authors = {}) {
    return FoundVolume{std::move(title), index, std::move(date), std::nullopt, std::move(authors), {}};
}

// Titles are compared in the order candidates returns them, so a change of order fails a case too.
std::vector<std::string> keptTitles(const std::vector<FoundVolume>& volumes, const ReleaseFilter::Owned& owned,
                                    const std::string& author) {
    std::vector<std::string> titles;
    for (const auto& v : ReleaseFilter::candidates(volumes, owned, author)) titles.push_back(v.title);
    return titles;
}

TEST(ReleaseFilter, CandidatesTable) {
    // Highest owned number 3, the key of one owned title, and 2019 as the latest owned year. The
    // key is folded and has no leading article, so both "the lantern road" and "Lantern Road"
    // match it below.
    const ReleaseFilter::Owned ownedOneToThree{3, {"lantern road"}, 2019};
    const ReleaseFilter::Owned nothingOwned{};
    const ReleaseFilter::Owned unnumberedOnly{std::nullopt, {}, std::nullopt};
    struct Case {
        const char* what;
        std::vector<FoundVolume> volumes;
        ReleaseFilter::Owned owned;
        std::string author;
        std::vector<std::string> kept;
    };
    // Over a highest number of 3, volumes 2 and 3 go while 3.5 and 4 stay. Unnumbered volumes also
    // face the collection, author and year rules: with 2019 owned, "2019-05-01" goes, "2020"
    // stays, and "TBA" yields no year and stays. Infinity has to count as unnumbered like NaN; as
    // a number above 3 it would keep the omnibus. In the repeat case the titles alone can't show
    // which of the two was kept.
    const std::vector<Case> cases = {
        {"over owned 1 to 3, 3.5 and 4 stay",
         {volume("Two", 2), volume("Three", 3), volume("Three and a Half", 3.5), volume("Four", 4)},
         ownedOneToThree, "Jane Doe", {"Three and a Half", "Four"}},
        {"nothing numbered owned: 0 is dropped, 1 stays", {volume("Zero", 0), volume("One", 1)}, nothingOwned, "",
         {"One"}},
        {"an owned title is dropped whatever its number", {volume("the lantern road", 9), volume("Lantern Road")},
         ownedOneToThree, "", {}},
        {"numbered volumes first, then a repeat of a title drops",
         {volume("Ember Road"), volume("Ember Road", 4)}, unnumberedOnly, "", {"Ember Road"}},
        {"an empty key is dropped", {volume("!!!", 5), volume("?")}, unnumberedOnly, "", {}},
        {"unnumbered collections and parts are dropped",
         {volume("Lantern Road Box Set"), volume("Omnibus Edition"), volume("Vol. 3"), volume("Untitled"),
          volume("First Tale / Second Tale"), volume("The Complete Saga"), volume("Ember Road")},
         unnumberedOnly, "", {"Ember Road"}},
        {"the same titles numbered above the highest stay",
         {volume("Lantern Road Box Set", 5), volume("Vol. 3", 6), volume("First Tale / Second Tale", 7)},
         ownedOneToThree, "", {"Lantern Road Box Set", "Vol. 3", "First Tale / Second Tale"}},
        {"another author's unnumbered book is dropped, one without authors stays",
         {volume("Side Road", std::nullopt, std::nullopt, {"Jane Doe"}), volume("Other Road")}, unnumberedOnly,
         "J. Doe", {"Other Road"}},
        {"the author matches after folding",
         {volume("Side Road", std::nullopt, std::nullopt, {"Someone", "JANE DOÉ"})}, unnumberedOnly, "Jane Doe",
         {"Side Road"}},
        {"a companion named after the author is dropped",
         {volume("Jane Doe\u2019s Companion"), volume("Jane Doe's Companion"), volume("Janet Road")}, unnumberedOnly,
         "Jane Doe", {"Janet Road"}},
        {"no possessive test without an author", {volume("S Is for Silence")}, unnumberedOnly, "",
         {"S Is for Silence"}},
        {"the year rule",
         {volume("Old One", std::nullopt, "2019-05-01"), volume("New One", std::nullopt, "2020"),
          volume("Later One", std::nullopt, "TBA"), volume("Undated")},
         ownedOneToThree, "", {"New One", "Later One", "Undated"}},
        {"numbered volumes skip the author and year rules",
         {volume("Four", 4, "2001", {"Someone Else"})}, ownedOneToThree, "Jane Doe", {"Four"}},
        {"a NaN position counts as unnumbered",
         {volume("Ember Road", std::numeric_limits<double>::quiet_NaN()),
          volume("Ember Road Omnibus", std::numeric_limits<double>::infinity())},
         ownedOneToThree, "", {"Ember Road"}},
    };
    for (const auto& c : cases) EXPECT_EQ(keptTitles(c.volumes, c.owned, c.author), c.kept) << c.what;
}

TEST(ReleaseFilter, LanguageCodes) {
    // The first non-empty subtag decides, whatever its case: "-fr-CA" gives "fr" and then "fre".
    // Mapped languages get the bibliographic three-letter code ("ger", not "deu"); others, such as
    // "sv", keep their two letters.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"en-US", "eng"}, {"EN", "eng"}, {"pt-BR", "por"}, {"sv", "sv"}, {"zh-Hant-TW", "zh"}, {"de", "ger"},
        {"-fr-CA", "fre"}, {"ru", "rus"}, {"", ""}, {"NL", "dut"}, {"nb", "nb"},
    };
    for (const auto& [language, code] : cases) EXPECT_EQ(SeriesFollowStore::lookupLanguage(language), code) << language;
}

TEST_F(BookStoreFixture, ReleaseFilterReadsWhatTheLibraryHoldsOfASeries) {
    const std::string columns = "\"seriesName\", \"seriesIndex\", \"published\", \"isMissing\", \"deletedAt\"";
    // The last three rows carry higher numbers and later years than the expected 2.5 and 2019, so
    // counting a missing book, a deleted one or a differently cased series name would show. Coda
    // has no number and no readable year, and adds just its title.
    insertBook(*db, "The Lantern Road", {"Salt Kings", 1.0, "2017-04-02", 0, nullptr}, columns);
    insertBook(*db, "Ember Road", {"Salt Kings", 2.5, "2019", 0, nullptr}, columns);
    insertBook(*db, "Coda", {"Salt Kings", nullptr, "soon", 0, nullptr}, columns);
    insertBook(*db, "Missing Four", {"Salt Kings", 4.0, "2030", 1, nullptr}, columns);
    insertBook(*db, "Deleted Five", {"Salt Kings", 5.0, "2031", 0, 10.0}, columns);
    insertBook(*db, "Other Case", {"salt kings", 6.0, "2032", 0, nullptr}, columns);

    auto owned = db->read([](Connection& c) { return ReleaseFilter::owned(c, "Salt Kings"); });
    ASSERT_TRUE(owned) << owned.error().description();
    EXPECT_EQ(*owned, (ReleaseFilter::Owned{2.5, {"lantern road", "ember road", "coda"}, 2019}));
    // A series without books is a success with empty holdings, not an error.
    auto none = db->read([](Connection& c) { return ReleaseFilter::owned(c, "Nothing"); });
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, ReleaseFilter::Owned{});
}

}  // namespace
