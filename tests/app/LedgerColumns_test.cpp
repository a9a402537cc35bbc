// The book table's columns, their stored choice and date styles, and the texts, fonts and widths of its cells.
#include "AppTestSupport.hpp"
#include "BookListTestSupport.hpp"

#include "Tomery/BookTable/LedgerCells.hpp"
#include "Tomery/BookTable/LedgerColumns.hpp"

#include <QFontMetricsF>
#include <QLocale>

#include <unicode/calendar.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

using namespace tomery::app;
using tomery::catalog::ReadState;
using tomery::catalog::SeriesStyle;
using C = LedgerColumn;

namespace {

class LedgerColumnsTest : public apptest::AppTest {
protected:
    // Switches the default locale of ICU and of Qt together, so that formatting by either library
    // follows the same one. Both defaults belong to the whole process, not to the test.
    void useLocale(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    }
    // Puts en_US back, since a German default left behind would reach the tests that run later in
    // the same process.
    void TearDown() override {
        useLocale("en_US");
        apptest::AppTest::TearDown();
    }
};

TEST_F(LedgerColumnsTest, StoredFormsRecordTheDifferenceFromTheDefault) {
    const std::set<C> defaults = {C::owners, C::device, C::progress};
    // A plain name hides a column and a plus shows one that is hidden by default, both applied to
    // the default set. For tags,+progress the set {owners, device, progress} gains tags and loses
    // progress, leaving {tags, owners, device}. Unknown names, empty pieces and a lone plus are
    // passed over, and title can't be hidden.
    const std::vector<std::pair<std::string, std::set<C>>> reads = {
        {"", defaults},
        {"+owners", {C::device, C::progress}},
        {"title", defaults},
        {"+title,bogus,,author", {C::author, C::owners, C::device, C::progress}},
        {"tags,+progress", {C::tags, C::owners, C::device}},
        {",,+nothing,+", defaults},
    };
    for (const auto& [text, hidden] : reads) EXPECT_EQ(LedgerColumns::fromStoredForm(text).hidden, hidden) << text;

    // Hidden columns outside the default come first, then a plus for each default one that is
    // shown. {author, owners, progress} lacks device, hence author,+device.
    const std::vector<std::pair<std::set<C>, std::string>> writes = {
        {defaults, ""},
        {{C::tags, C::owners, C::device}, "tags,+progress"},
        {{C::author, C::owners, C::progress}, "author,+device"},
        {{}, "+owners,+device,+progress"},
    };
    for (const auto& [hidden, text] : writes) {
        EXPECT_EQ(LedgerColumns{hidden}.storedForm(), text);
        EXPECT_EQ(LedgerColumns::fromStoredForm(text).hidden, hidden);
    }
}

TEST_F(LedgerColumnsTest, ColumnTable) {
    std::vector<std::string> titles;
    for (auto column : ledger::allColumns) titles.emplace_back(ledger::info(column).headerTitle);
    EXPECT_EQ(titles, (std::vector<std::string>{"Title", "Author", "Series", "Tags", "Size", "Added", "State",
                                                "Belongs To", "Device", "Progress"}));
    EXPECT_EQ(ledger::sort(C::added), tomery::catalog::BookFilter::Sort::recent);
    EXPECT_EQ(ledger::sort(C::tags), std::nullopt);
    EXPECT_EQ(ledger::columnFromText("owners"), C::owners);
    EXPECT_EQ(ledger::columnFromText("Owners"), std::nullopt);
    EXPECT_EQ(ledger::dateStyleFromText("relative"), LedgerDateStyle::relative);
    EXPECT_EQ(ledger::dateStyleFromText("short"), std::nullopt);
}

TEST_F(LedgerColumnsTest, DatesInEachStyle) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    // Clears the current time that createInstance fills in, so no stray seconds or milliseconds
    // remain in the date.
    calendar->clear();
    // ICU counts months from zero, so 10 is November. getTime gives milliseconds, which the
    // division below turns into the seconds formatDate takes.
    calendar->set(2026, 10, 12, 15, 30);
    const double date = calendar->getTime(status) / 1000.0;
    for (const char* locale : {"en_US", "de_DE"}) {
        useLocale(locale);
        EXPECT_EQ(ledger::formatDate(LedgerDateStyle::numeric, date), "2026-11-12") << locale;
    }
    useLocale("en_US");
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::medium, date), "Nov 12, 2026");
    useLocale("de_DE");
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::medium, date), "12.11.2026");
    useLocale("en_US");
    const double day = 86400;
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::relative, date - day, date), "yesterday");
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::relative, date - 3 * day, date), "3 days ago");
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::relative, date - 40 * day, date), "last month");
    // Only completed months count: 330 days back is December 17, 2025, from which ten months reach
    // October 17 and the eleventh isn't complete on November 12.
    EXPECT_EQ(ledger::formatDate(LedgerDateStyle::relative, date - 330 * day, date), "10 months ago");
}

TEST_F(LedgerColumnsTest, CellTexts) {
    useLocale("en_US");
    auto row = apptest::bookRow(1, "Ann Author");
    row.fileSize = 25'000;
    row.readState = ReadState::reading;
    // Captures row by reference, so each call sees the fields as they were last changed.
    const auto cell = [&](C column) { return ledger::text(row, column, SeriesStyle::hash, LedgerDateStyle::numeric, 0); };
    EXPECT_EQ(cell(C::series), "\u2014");
    row.seriesName = "Dune";
    EXPECT_EQ(cell(C::series), "Dune");
    row.seriesIndex = 3;
    EXPECT_EQ(cell(C::series), "Dune #3");
    EXPECT_EQ(cell(C::state), "Reading");
    row.readState = ReadState::unread;
    EXPECT_EQ(cell(C::state), "");
    EXPECT_EQ(cell(C::size), "25 KB");
    EXPECT_EQ(cell(C::owners), "");
    // Units step by 1000, and larger ones show more decimals: none for KB, up to one for MB, up to
    // two for GB. So 1,234 bytes give 1 KB and 3,456,000,000 give 3.46 GB.
    const std::vector<std::pair<std::int64_t, std::string>> sizes = {
        {0, "Zero KB"}, {999, "999 bytes"}, {1'234, "1 KB"}, {1'600'000, "1.6 MB"}, {2'000'000, "2 MB"},
        {3'456'000'000, "3.46 GB"}};
    for (const auto& [bytes, text] : sizes) EXPECT_EQ(ledger::fileSizeText(bytes), text) << bytes;

    EXPECT_EQ(ledger::extraText(std::nullopt, C::owners), "");
    tomery::catalog::LedgerExtras extras;
    EXPECT_EQ(ledger::extraText(extras, C::owners), "Nobody yet");
    extras.owners = "You, Sam";
    extras.progress = "42%";
    EXPECT_EQ(ledger::extraText(extras, C::owners), "You, Sam");
    EXPECT_EQ(ledger::extraText(extras, C::progress), "42%");
    EXPECT_EQ(ledger::extraText(extras, C::title), "");
}

TEST_F(LedgerColumnsTest, TheAddedColumnIsAsWideAsItsWidestSample) {
    const QFont font = ledger::font(C::added);
    EXPECT_EQ(font.pixelSize(), 12);
    EXPECT_EQ(ledger::font(C::title).pixelSize(), 13);
    EXPECT_EQ(ledger::dateWidth(font, LedgerDateStyle::numeric),
              std::ceil(QFontMetricsF(font).horizontalAdvance("2026-11-12") + 8));
    EXPECT_GT(ledger::dateWidth(font, LedgerDateStyle::relative), ledger::dateWidth(font, LedgerDateStyle::numeric));
    useLocale("en_US");
    // The sample is worked out once and then kept, so its text depends on the locale in effect at
    // that moment. The test therefore compares with the earlier result, not with a fixed string.
    const std::string sample = ledger::mediumSample();
    useLocale("de_DE");
    EXPECT_EQ(ledger::mediumSample(), sample) << "worked out once";
}

}  // namespace
