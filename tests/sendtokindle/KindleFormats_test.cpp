/*
 * Checks the rules that decide what goes into a message, with no mail, database or real files
 * involved. A book's files are reduced to one choice or a refusal text, sizes are put into words
 * for such texts, and the chosen files are split into groups that respect a count and a weight
 * limit. The tables hold the exact wording, so a changed text has to be changed here too.
 */
#include "SendToKindle/KindleFormats.hpp"
#include "SendToKindle/KindleLimits.hpp"
#include "SendToKindle/KindlePacker.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tomery::sendtokindle;
using Choice = KindleFormats::Choice;

// Makes a candidate from a name and a made-up size; the format is what follows the last dot, so
// "a.epub" gives "epub".
KindleCandidate file(const std::string& name, std::int64_t size) {
    const auto dot = name.rfind('.');
    return KindleCandidate("/books/" + name, name.substr(dot + 1), size);
}

TEST(KindleFormats, ChoosesTheMostPreferredFileThatFits) {
    struct Case {
        std::vector<KindleCandidate> files;
        Choice expected;
    };
    // Format rank beats list order, and within one format the first listed wins, even if a later
    // one is smaller. Exactly 50'000'000 bytes still fits; one more falls through to the next
    // format, or to a refusal if none fits. With two files too large, the text names the preferred
    // format (EPUB, 63 MB), not the larger file. Formats in a refusal are sorted and named once:
    // PRC, MOBI, AZW, MOBI becomes "AZW, MOBI and PRC".
    const std::vector<Case> cases = {
        {{file("a.pdf", 10), file("a.epub", 10)}, Choice::send(file("a.epub", 10))},
        {{file("first.epub", 10), file("second.epub", 5)}, Choice::send(file("first.epub", 10))},
        {{file("a.epub", 60'000'000), file("a.pdf", 5'000'000)}, Choice::send(file("a.pdf", 5'000'000))},
        {{file("a.epub", 50'000'001), file("a.txt", 1)}, Choice::send(file("a.txt", 1))},
        {{file("a.epub", 50'000'000)}, Choice::send(file("a.epub", 50'000'000))},
        {{file("a.htm", 3), file("a.html", 3), file("a.mobi", 1)}, Choice::send(file("a.html", 3))},
        {{file("a.EPUB", 1)}, Choice::send(KindleCandidate("/books/a.EPUB", "epub", 1))},
        {{}, Choice::refuse("its file is missing")},
        {{file("a.epub", 50'000'001)},
         Choice::refuse("is 50 MB as EPUB; Amazon takes up to 50 MB by email. Copy it to a Kindle by USB instead")},
        {{file("a.epub", 63'400'000), file("a.pdf", 70'000'000)},
         Choice::refuse("is 63 MB as EPUB; Amazon takes up to 50 MB by email. Copy it to a Kindle by USB instead")},
        {{file("a.mobi", 1)}, Choice::refuse("has only MOBI, which Amazon no longer takes by email")},
        {{file("a.mobi", 1), file("a.azw3", 1)}, Choice::refuse("has only AZW3 and MOBI, which Amazon doesn't take by email")},
        {{file("a.prc", 1), file("a.mobi", 1), file("a.azw", 1), file("b.mobi", 2)},
         Choice::refuse("has only AZW, MOBI and PRC, which Amazon no longer takes by email")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(KindleFormats::choose(cases[i].files), cases[i].expected) << i;
    EXPECT_EQ(KindleCandidate("/x", "EPUB", 1).format, "epub");
}

TEST(KindleLimits, SizeTexts) {
    // Below 10'000'000 bytes there is one decimal, from there on none. The form is picked before
    // rounding, so 9'960'000 gives "10.0 MB" and not "10 MB". Halves go up: 12.5 becomes 13.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {0, "0.0 MB"},          {2'400'000, "2.4 MB"},   {9'949'999, "9.9 MB"},   {9'960'000, "10.0 MB"},
        {10'000'000, "10 MB"},  {12'500'000, "13 MB"},   {50'000'000, "50 MB"},   {63'400'000, "63 MB"},
        {63'500'000, "64 MB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(KindleLimits::sizeText(bytes), text) << bytes;
}

TEST(KindlePacker, KeepsOrderAndClosesGroupsAtTheLimits) {
    using Groups = std::vector<std::vector<std::int64_t>>;
    // Each item is its own weight, so the groups that come back show directly which sizes ended up
    // together.
    const auto pack = [](const std::vector<std::int64_t>& sizes) {
        return KindlePacker::pack(sizes, [](std::int64_t s) { return s; }, KindleLimits::filesPerMessage,
                                  KindleLimits::bytes);
    };
    EXPECT_EQ(pack({}), Groups{});
    EXPECT_EQ(pack({30'000'000, 20'000'000, 1}), (Groups{{30'000'000, 20'000'000}, {1}}));
    // 30 + 25 MB would exceed 50 MB, so the first group closes. The last byte would still fit
    // there but joins the second group: closed groups aren't reopened, which keeps the order.
    EXPECT_EQ(pack({30'000'000, 25'000'000, 1}), (Groups{{30'000'000}, {25'000'000, 1}}));
    EXPECT_EQ(pack({20'000'000, 20'000'000, 20'000'000}), (Groups{{20'000'000, 20'000'000}, {20'000'000}}));
    EXPECT_EQ(pack({60'000'000, 1}), (Groups{{60'000'000}, {1}}));  // too heavy alone still makes a group
    EXPECT_EQ(pack(std::vector<std::int64_t>(25, 1)).size(), 1u);
    EXPECT_EQ(pack(std::vector<std::int64_t>(26, 1)).size(), 2u);
    std::vector<std::size_t> sizes;
    for (const auto& g : pack(std::vector<std::int64_t>(60, 1'000'000))) sizes.push_back(g.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{25, 25, 10}));
}

}  // namespace
