// Text forms of setting values, the key reading rule and the plausibility test for Kindle addresses.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <string>

#include "Catalog/Records/KindleAddress.hpp"
#include "Catalog/Settings/AmazonStore.hpp"
#include "Catalog/Settings/AuthorOrder.hpp"
#include "Catalog/Settings/BackupRecord.hpp"
#include "Catalog/Settings/DeleteDestination.hpp"
#include "Catalog/Settings/DeviceFileName.hpp"
#include "Catalog/Settings/DuplicatePolicy.hpp"
#include "Catalog/Settings/FixMode.hpp"
#include "Catalog/Settings/MainFormatOrder.hpp"
#include "Catalog/Settings/SeriesStyle.hpp"
#include "Catalog/Settings/SettingKey.hpp"
#include "Catalog/Settings/SortRules.hpp"
#include "Catalog/Settings/StagedSettingKey.hpp"
#include "Catalog/Settings/WatchedFolder.hpp"

using namespace tomery::catalog;
using namespace std::string_literals;

namespace {

// Reads a text as T and writes the value back: the canonical text of what was read, or nothing.
template <SettingValue T>
std::optional<std::string> reread(std::string_view text) {
    // Going through the value shows what was understood and not how it was spelled: "007" is read
    // as 7 and comes back as "7". A text that cannot be read gives nullopt.
    auto value = fromSettingText<T>(text);
    if (!value) return std::nullopt;
    return settingText(*value);
}

// Wraps each template instance in one common function type, so the cases below can pick a reader
// by name from a plain table. A new setting type needs an entry here before it can have cases.
const std::map<std::string, std::function<std::optional<std::string>(std::string_view)>> readers{
    {"text", reread<std::string>},
    {"integer", reread<std::int64_t>},
    {"real", reread<double>},
    {"Boolean", reread<bool>},
    {"DuplicatePolicy", reread<DuplicatePolicy>},
    {"MainFormatOrder", reread<MainFormatOrder>},
    {"DeviceFileName", reread<DeviceFileName>},
    {"DeleteDestination", reread<DeleteDestination>},
    {"FixMode", reread<FixMode>},
    {"AuthorOrder", reread<AuthorOrder>},
    {"SeriesStyle", reread<SeriesStyle>},
    {"AmazonStore", reread<AmazonStore>},
    {"BackupRecord", reread<BackupRecord>},
    {"WatchedFolder", reread<WatchedFolder>},
    {"SortRules", reread<SortRules>},
};

struct ReadCase {
    std::string type;
    std::string stored;
    std::optional<std::string> reads;  // the canonical text of the value read, or nothing
};

}  // namespace

TEST(SettingText, EveryTypeReadsItsOwnFormsAndRefusesOthers) {
    const std::optional<std::string> none;
    // Integers take one sign, then ASCII digits only, within the signed 64-bit range:
    // 9223372036854775807 is read and the next number is refused instead of wrapping. Reals also
    // take hexadecimal, "inf" and "nan"; refusing those is left to the accept rule of a key.
    // Blanks around a number are refused in both. The zero bytes need the s literals, because a
    // plain C string would end at the first one. Enumerations match with exact case.
    const std::vector<ReadCase> cases{
        {"text", "", ""},
        {"text", " any\ntext ", " any\ntext "},
        {"integer", "14", "14"},
        {"integer", "+14", "14"},
        {"integer", "-3", "-3"},
        {"integer", "007", "7"},
        {"integer", "9223372036854775807", "9223372036854775807"},
        {"integer", "-9223372036854775808", "-9223372036854775808"},
        {"integer", "9223372036854775808", none},
        {"integer", "-9223372036854775809", none},
        {"integer", "", none},
        {"integer", "+", none},
        {"integer", "-", none},
        {"integer", "+-5", none},
        {"integer", " 14", none},
        {"integer", "14 ", none},
        {"integer", "1 4", none},
        {"integer", "14.0", none},
        {"integer", "1e1", none},
        {"integer", "0x10", none},
        {"integer", "\xd9\xa1", none},  // a non-ASCII digit
        {"real", "90", "90.0"},
        {"real", "90.0", "90.0"},
        {"real", "0.5", "0.5"},
        {"real", "+2.5", "2.5"},
        {"real", "1e-05", "1e-05"},
        {"real", "0x1p4", "16.0"},
        {"real", ".5", "0.5"},
        {"real", "-0.25", "-0.25"},
        {"real", "inf", "inf"},
        {"real", "nan", "nan"},
        {"real", " 90", none},
        {"real", "\t90", none},
        {"real", "90 ", none},
        {"real", "90x", none},
        {"real", "90,5", none},
        {"real", "", none},
        {"real", "\0"s "90", none},
        {"real", "90\0"s "1", none},
        {"Boolean", "1", "1"},
        {"Boolean", "0", "0"},
        {"Boolean", "true", none},
        {"Boolean", "yes", none},
        {"Boolean", "", none},
        {"Boolean", " 1", none},
        {"Boolean", "01", none},
        {"DuplicatePolicy", "attach", "attach"},
        {"DuplicatePolicy", "skip", "skip"},
        {"DuplicatePolicy", "Attach", none},
        {"MainFormatOrder", "azw3First", "azw3First"},
        {"MainFormatOrder", "firstAdded", "firstAdded"},
        {"MainFormatOrder", "epubfirst", none},
        {"DeviceFileName", "titleAuthor", "titleAuthor"},
        {"DeviceFileName", "title", "title"},
        {"DeviceFileName", "author", none},
        {"DeleteDestination", "recentlyDeleted", "recentlyDeleted"},
        {"DeleteDestination", "trash", "trash"},
        {"DeleteDestination", "Trash", none},
        {"FixMode", "review", "review"},
        {"FixMode", "automatic", "automatic"},
        {"FixMode", " review", none},
        {"AuthorOrder", "lastName", "lastName"},
        {"AuthorOrder", "asWritten", "asWritten"},
        {"AuthorOrder", "lastname", none},
        {"SeriesStyle", "book", "book"},
        {"SeriesStyle", "hash", "hash"},
        {"SeriesStyle", "comma", "comma"},
        {"SeriesStyle", "number", "number"},
        {"SeriesStyle", "name", "name"},
        {"SeriesStyle", "Book", none},
        {"AmazonStore", "co.uk", "co.uk"},
        {"AmazonStore", "com.au", "com.au"},
        {"AmazonStore", "couk", none},
        {"AmazonStore", "uk", none},
        {"BackupRecord", "0.0 0", "0.0 0"},
        {"BackupRecord", "1700000000.5   2048", "1700000000.5 2048"},
        {"BackupRecord", " 12 34 ", "12.0 34"},
        {"BackupRecord", "12", none},
        {"BackupRecord", "x 34", none},
        {"BackupRecord", "12 3.5", none},
        {"BackupRecord", "1 2 3", none},
        {"BackupRecord", "12\t34", none},
        {"BackupRecord", "", none},
        {"WatchedFolder", "/home/ann/Downloads", "\n/home/ann/Downloads"},
        {"WatchedFolder", "\n/srv/books", "\n/srv/books"},
        {"WatchedFolder", "AAEC/w==\n/srv/books", "AAEC/w==\n/srv/books"},
        {"WatchedFolder", "%%%\n/srv/books", "\n/srv/books"},
        {"WatchedFolder", "AAE\n/srv/books", "\n/srv/books"},
        {"WatchedFolder", "AA==AA==\n/srv/books", "\n/srv/books"},
        {"WatchedFolder", "\n/srv/odd\nname", "\n/srv/odd\nname"},
        {"WatchedFolder", "\n", none},
        {"WatchedFolder", "AAEC/w==\n", none},
        {"WatchedFolder", "", none},
        {"SortRules", "lastName 1", "lastName 1"},
        {"SortRules", "  asWritten   0 ", "asWritten 0"},
        {"SortRules", "asWritten", none},
        {"SortRules", "asWritten 1 0", none},
        {"SortRules", "asWritten true", none},
        {"SortRules", "AsWritten 1", none},
    };
    // The composite types are more lenient. A backup record and sort rules take extra spaces
    // around and between their two fields, but no tab and no third field. In a watched folder the
    // first line feed ends the bookmark, so later ones belong to the path, and a text without any
    // is just a path. A bookmark that cannot be decoded is dropped and the path kept, while an
    // empty path refuses the whole text.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type + " <" + c.stored + ">");
        // at() throws for a type name without a reader, so a misspelt case cannot pass unnoticed.
        EXPECT_EQ(readers.at(c.type)(c.stored), c.reads);
    }
}

TEST(SettingText, ValuesAreWrittenInTheirStoredForm) {
    EXPECT_EQ(settingText<std::int64_t>(0), "0");
    EXPECT_EQ(settingText<std::int64_t>(-3), "-3");
    // The smallest integer has no positive counterpart in 64 bits, so writing it by negating first
    // would overflow.
    EXPECT_EQ(settingText<std::int64_t>(INT64_MIN), "-9223372036854775808");
    // A whole real keeps its ".0", which sets it apart from a stored integer.
    EXPECT_EQ(settingText(90.0), "90.0");
    EXPECT_EQ(settingText(0.5), "0.5");
    EXPECT_EQ(settingText(0.0), "0.0");
    EXPECT_EQ(settingText(1e-5), "1e-05");
    EXPECT_EQ(settingText(1700000000.25), "1700000000.25");
    EXPECT_EQ(settingText(true), "1");
    EXPECT_EQ(settingText(false), "0");
    EXPECT_EQ(settingText(AmazonStore::cojp), "co.jp");
    // Default values have a written form too, and it is the one the settings catalogue uses as its
    // default text.
    EXPECT_EQ(settingText(BackupRecord{}), "0.0 0");
    EXPECT_EQ(settingText(BackupRecord{1.5, 10}), "1.5 10");
    EXPECT_EQ(settingText(SortRules{}), "lastName 1");
    EXPECT_EQ(settingText(SortRules(AuthorOrder::asWritten, false)), "asWritten 0");
    // The line feed is written even without a bookmark, so the path always starts after the first
    // one.
    EXPECT_EQ(settingText(WatchedFolder{"/srv/books", std::nullopt}), "\n/srv/books");

    // Every real number reads back as the same number.
    for (double value : {0.1, 1.0 / 3.0, 90.0, 1e-7, 123456789.125, 1e300, -2.5e-300, 5e-324,
                         std::numeric_limits<double>::max(), 9007199254740993.0}) {
        // The values include the smallest and the largest positive double and fractions such as
        // 1/3 that have no exact decimal form, so the text must carry enough digits to find the
        // same double again.
        const auto text = settingText(value);
        EXPECT_EQ(fromSettingText<double>(text), value) << text;
    }
}

TEST(SettingText, WatchedFolderKeepsBookmarkBytesAndAnAbsentOneComesBackEmpty) {
    // Lengths 0 to 6 cover each remainder of a division by three, on which the padding of the
    // encoded bookmark depends.
    for (std::size_t length = 0; length < 7; ++length) {
        std::vector<std::uint8_t> bytes;
        // The cast keeps the low eight bits: for i = 1, 240 + 37 = 277 becomes 21.
        for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(0xF0 + i * 37));
        const WatchedFolder folder{"/media/ann/books", bytes};
        EXPECT_EQ(WatchedFolder::parse(folder.settingText()), folder) << length;
    }

    const WatchedFolder withoutBookmark{"/srv/books", std::nullopt};
    const auto back = WatchedFolder::parse(withoutBookmark.settingText());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->path, "/srv/books");
    // The written form cannot tell an absent bookmark from an empty one, so reading gives the
    // empty one. A folder compared with its own stored copy can therefore differ although nothing
    // was changed.
    EXPECT_EQ(back->bookmark, std::vector<std::uint8_t>{});
    EXPECT_NE(*back, withoutBookmark);
}

TEST(SettingText, EnumerationsListTheirCasesInOrder) {
    // The order of the cases is part of what is checked, so moving one in the enumeration fails
    // here.
    EXPECT_EQ(allCases<SeriesStyle>(),
              (std::array{SeriesStyle::book, SeriesStyle::hash, SeriesStyle::comma, SeriesStyle::number,
                          SeriesStyle::name}));
    EXPECT_EQ(allCases<AuthorOrder>(), (std::array{AuthorOrder::lastName, AuthorOrder::asWritten}));
    // Size, first and last are checked instead of the whole list, so a new store changes at least
    // the count.
    EXPECT_EQ(allCases<AmazonStore>().size(), 13u);
    EXPECT_EQ(allCases<AmazonStore>().front(), AmazonStore::com);
    EXPECT_EQ(allCases<AmazonStore>().back(), AmazonStore::nl);

    EXPECT_EQ(title(AmazonStore::couk), "United Kingdom (amazon.co.uk)");
    EXPECT_EQ(title(AmazonStore::com), "United States (amazon.com)");
    EXPECT_EQ(readerURL(AmazonStore::commx), "https://read.amazon.com.mx/");
    for (auto store : allCases<AmazonStore>()) EXPECT_TRUE(readerURL(store).starts_with("https://read.amazon."));

    const std::vector<std::string_view> epubFirst{"epub", "azw3", "mobi", "azw", "pdf", "txt"};
    // firstAdded has no order of formats of its own, and ranking() falls back to the epubFirst
    // list for it.
    EXPECT_EQ(ranking(MainFormatOrder::epubFirst), epubFirst);
    EXPECT_EQ(ranking(MainFormatOrder::firstAdded), epubFirst);
    EXPECT_EQ(ranking(MainFormatOrder::azw3First),
              (std::vector<std::string_view>{"azw3", "epub", "mobi", "azw", "pdf", "txt"}));
    // This is how a caller learns that the order of adding should decide: no ranking is returned,
    // whereas ranking() alone would look the same as epubFirst.
    EXPECT_EQ(rankingIfOrdered(MainFormatOrder::firstAdded), std::nullopt);
    EXPECT_EQ(rankingIfOrdered(MainFormatOrder::azw3First), ranking(MainFormatOrder::azw3First));
}

TEST(SettingKeyReading, MissingUndecodableAndRefusedTextsReadAsTheDefault) {
    // A text is decoded first and then put to the rule. "+8" is read as 8 and passes, "7" decodes
    // but is refused, and "eight" does not decode; the last two both end at the default, 2.
    const SettingKey<std::int64_t> even{"even", 2, [](const std::int64_t& n) { return n % 2 == 0; }};
    EXPECT_EQ(even.value(std::nullopt), 2);
    EXPECT_EQ(even.value("8"), 8);
    EXPECT_EQ(even.value("+8"), 8);
    EXPECT_EQ(even.value("7"), 2);
    EXPECT_EQ(even.value("eight"), 2);
    EXPECT_EQ(even.value(""), 2);

    // A default that its own rule refuses is still the default.
    const SettingKey<std::int64_t> odd{"odd", 4, [](const std::int64_t& n) { return n % 2 != 0; }};
    EXPECT_EQ(odd.value(std::nullopt), 4);
    // 6 is refused by the rule, and the fallback 4 would be too, but the rule is applied to stored
    // texts and not to the default.
    EXPECT_EQ(odd.value("6"), 4);
    EXPECT_EQ(odd.value("5"), 5);

    // Without a rule, any text that decodes is accepted.
    const SettingKey<bool> open{"open", true, {}};
    EXPECT_FALSE(open.value("0"));
    // "true" is not a Boolean text here; the result is true because the default is.
    EXPECT_TRUE(open.value("true"));

    // The staged key wraps an ordinary one and builds the pending name from that key's name.
    const StagedSettingKey<std::string> staged{{"folderStructure", "x", {}}};
    EXPECT_EQ(staged.pendingName(), "folderStructure.pending");
}

TEST(KindleAddressTest, PlausibleAddresses) {
    // The check is a rough one: a single "@" with something before it, then a domain that has a
    // dot but neither starts nor ends with one. Two dots in a row pass. White space is refused
    // anywhere, including the Unicode no-break space and line separator, while other non-ASCII
    // letters are accepted.
    const std::vector<std::pair<std::string, bool>> cases{
        {"ann@kindle.com", true},
        {"a.b+c@mail.example.co.uk", true},
        {"ann@kindle..com", true},
        {"ann@kindlecom", false},
        {"@kindle.com", false},
        {"ann@@kindle.com", false},
        {"ann@kin@dle.com", false},
        {"ann@.kindle.com", false},
        {"ann@kindle.com.", false},
        {"ann@", false},
        {"ann", false},
        {"", false},
        {"an n@kindle.com", false},
        {" ann@kindle.com", false},
        {"ann@kindle.com\n", false},
        {"ann\xc2\xa0@kindle.com", false},      // no-break space
        {"ann@kindle.com\xe2\x80\xa8", false},  // line separator
        {"\xc3\xa5sa@kindle.com", true},
    };
    for (const auto& [text, plausible] : cases) EXPECT_EQ(KindleAddress::isPlausible(text), plausible) << text;
}
