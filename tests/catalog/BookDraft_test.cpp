// A book's draft: made from the row, and read back as an edit that names only what the user changed.
#include "Catalog/Records/BookDraft.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>

using namespace tomery::catalog;

namespace {

// The sort name, language and publication date stay unset, so the cases below can expect empty
// draft texts for them. The summary is exactly 16 bytes long, a number the first case checks, so a
// change of wording here needs a change there.
Book sampleBook() {
    Book book;
    book.id = 7;
    book.title = "Harbour Lights";
    book.author = "Jane Doe & John Roe";
    book.seriesName = "Harbour Tales";
    book.seriesIndex = 3;
    book.publisher = "Northwind";
    book.tagsText = "Fantasy, Maps";
    book.summary = "A short summary.";
    return book;
}

// Appends whole pieces, so a multi-byte character is never cut: "€" is three bytes in UTF-8, and
// 10,000 of them make 30,000 bytes.
std::string repeated(std::string_view piece, std::size_t times) {
    std::string text;
    for (std::size_t i = 0; i < times; ++i) text += piece;
    return text;
}

}  // namespace

TEST(BookDraft, IsMadeFromTheBookRow) {
    struct Case {
        const char* name;
        std::function<void(Book&)> change;
        std::function<void(BookDraft&)> expect;
    };
    // Each case changes one thing in a fresh sample row. An index is written with six significant
    // digits and no trailing zeros: 3 gives "3", 2.5 gives "2.5", and 1234567 is rounded to
    // "1.23457e+06".
    const std::vector<Case> cases = {
        {"every field", [](Book&) {},
         [](BookDraft& d) {
             EXPECT_EQ(d.title, "Harbour Lights");
             EXPECT_EQ(d.authors, "Jane Doe & John Roe");
             // A row without its own sort name leaves this empty; the automatic name comes from
             // suggestedSortName() instead of being filled in here.
             EXPECT_EQ(d.sortName, "");
             EXPECT_EQ(d.series, "Harbour Tales");
             EXPECT_EQ(d.number, "3");
             EXPECT_EQ(d.publisher, "Northwind");
             EXPECT_EQ(d.published, "");
             EXPECT_EQ(d.tags, "Fantasy, Maps");
             EXPECT_EQ(d.summary, "A short summary.");
             EXPECT_TRUE(d.summaryEditable);
             EXPECT_EQ(d.summaryLength, 16);
         }},
        {"own sort name", [](Book& b) { b.authorSortName = "Doe, J."; },
         [](BookDraft& d) { EXPECT_EQ(d.sortName, "Doe, J."); }},
        {"index 2.5", [](Book& b) { b.seriesIndex = 2.5; }, [](BookDraft& d) { EXPECT_EQ(d.number, "2.5"); }},
        {"index 1234567", [](Book& b) { b.seriesIndex = 1234567; },
         [](BookDraft& d) { EXPECT_EQ(d.number, "1.23457e+06"); }},
        {"no index", [](Book& b) { b.seriesIndex.reset(); }, [](BookDraft& d) { EXPECT_EQ(d.number, ""); }},
        {"no summary", [](Book& b) { b.summary.reset(); },
         [](BookDraft& d) {
             EXPECT_EQ(d.summary, "");
             // An absent summary is still editable, so that one can be typed.
             EXPECT_TRUE(d.summaryEditable);
             EXPECT_EQ(d.summaryLength, 0);
         }},
        {"20,000 summary bytes", [](Book& b) { b.summary = std::string(20000, 'a'); },
         [](BookDraft& d) {
             // 20,000 bytes is the last length that is copied into the draft; the limit is
             // inclusive.
             EXPECT_TRUE(d.summaryEditable);
             EXPECT_EQ(d.summary.size(), 20000u);
         }},
        {"20,001 summary bytes", [](Book& b) { b.summary = std::string(20001, 'a'); },
         [](BookDraft& d) {
             // One byte more and the text is left out, while summaryLength still gives the row's
             // real length.
             EXPECT_FALSE(d.summaryEditable);
             EXPECT_EQ(d.summary, "");
             EXPECT_EQ(d.summaryLength, 20001);
         }},
        {"30,000 bytes in 10,000 characters", [](Book& b) { b.summary = repeated("€", 10000); },
         [](BookDraft& d) {
             // The limit counts bytes, not characters: 10,000 characters would fit, their 30,000
             // bytes do not.
             EXPECT_FALSE(d.summaryEditable);
             EXPECT_EQ(d.summaryLength, 30000);
         }},
        {"no authors", [](Book& b) { b.author = ""; },
         [](BookDraft& d) {
             EXPECT_EQ(d.authors, "");
             EXPECT_EQ(d.suggestedSortName(), "");
         }},
    };
    // The number is written the same under a locale whose decimal mark is a comma.
    const char* german = std::setlocale(LC_NUMERIC, "de_DE.UTF-8");
    // setlocale returns null where the German locale is not installed; the cases then run under
    // the locale already set.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto book = sampleBook();
        c.change(book);
        BookDraft draft(book);
        c.expect(draft);
    }
    // The locale belongs to the whole process, so it is put back before other tests format or read
    // numbers.
    if (german) std::setlocale(LC_NUMERIC, "C");
    EXPECT_EQ(BookDraft(), BookDraft(Book{}));
}

TEST(BookDraft, EditNamesOnlyWhatChanged) {
    struct Case {
        const char* name;
        std::function<void(BookDraft&)> type;
        DetailsEdit expected;
    };
    // Builds an edit with a single field set. For fields that can be cleared, the outer optional
    // says whether the edit names the field and the inner one whether it gets a value or is
    // cleared, as with N() for an emptied number.
    const auto with = [](auto field, auto value) {
        DetailsEdit e;
        e.*field = value;
        return e;
    };
    using S = std::optional<std::string>;
    using N = std::optional<double>;
    // Authors and tags are compared as lists, so spacing and stray separators are no change, but
    // order and letter case are. A blank title or an unreadable number names nothing. A decimal
    // comma is accepted (" 4,5 " gives 4.5), as are a sign and an exponent ("+2e1" gives 20).
    // Title and series are passed on as typed, untrimmed or empty.
    const std::vector<Case> cases = {
        {"nothing", [](BookDraft&) {}, {}},
        {"title as typed", [](BookDraft& d) { d.title = " New "; }, with(&DetailsEdit::title, std::string(" New "))},
        {"blank title", [](BookDraft& d) { d.title = "   "; }, {}},
        {"authors respaced", [](BookDraft& d) { d.authors = "Jane Doe&John Roe"; }, {}},
        {"authors reordered", [](BookDraft& d) { d.authors = "John Roe & Jane Doe"; },
         with(&DetailsEdit::authors, std::vector<std::string>{"John Roe", "Jane Doe"})},
        {"authors emptied", [](BookDraft& d) { d.authors = ""; },
         with(&DetailsEdit::authors, std::vector<std::string>{})},
        {"authors only an ampersand", [](BookDraft& d) { d.authors = " & "; },
         with(&DetailsEdit::authors, std::vector<std::string>{})},
        {"sort name emptied counts", [](BookDraft& d) { d.sortName = "x"; },
         with(&DetailsEdit::authorSortName, std::optional<S>(S("x")))},
        {"number with comma", [](BookDraft& d) { d.number = " 4,5 "; },
         with(&DetailsEdit::seriesIndex, std::optional<N>(N(4.5)))},
        {"number emptied", [](BookDraft& d) { d.number = ""; }, with(&DetailsEdit::seriesIndex, std::optional<N>(N()))},
        {"number that does not read", [](BookDraft& d) { d.number = "four"; }, {}},
        {"number with a leading sign", [](BookDraft& d) { d.number = "+2e1"; },
         with(&DetailsEdit::seriesIndex, std::optional<N>(N(20)))},
        {"series emptied", [](BookDraft& d) { d.series = ""; }, with(&DetailsEdit::series, std::optional<S>(S("")))},
        {"tags respelled", [](BookDraft& d) { d.tags = "fantasy, Maps, maps"; },
         with(&DetailsEdit::tags, std::vector<std::string>{"fantasy", "Maps"})},
        {"tags recomma'd", [](BookDraft& d) { d.tags = "Fantasy,Maps,"; }, {}},
        {"summary", [](BookDraft& d) { d.summary = "Longer."; },
         with(&DetailsEdit::summary, std::optional<S>(S("Longer.")))},
        {"language", [](BookDraft& d) { d.language = "en"; }, with(&DetailsEdit::language, std::optional<S>(S("en")))},
    };
    const BookDraft original(sampleBook());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so each case differs from the original only by its own typing.
        auto edited = original;
        c.type(edited);
        EXPECT_EQ(BookDraft::detailsEdit(original, edited), c.expected);
    }

    // A summary too long to copy is never written, whatever the draft's text.
    auto book = sampleBook();
    // One byte over the limit, which makes the draft's summary not editable.
    book.summary = std::string(20001, 'a');
    const BookDraft tooLong(book);
    auto edited = tooLong;
    edited.summary = "typed";
    EXPECT_EQ(BookDraft::detailsEdit(tooLong, edited), DetailsEdit{});
}

TEST(BookDraft, SuggestsTheFirstAuthorLastNameFirst) {
    // Blank names before the first real one are skipped, a single word stays as it is, and a name
    // that already holds a comma is not turned round again.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""}, {"Anonymous", "Anonymous"}, {"Doe, Jane & Roe", "Doe, Jane"}, {"Jane Doe & John Roe", "Doe, Jane"},
        {" & John Roe", "Roe, John"}};
    for (const auto& [authors, expected] : cases) {
        BookDraft draft;
        draft.authors = authors;
        EXPECT_EQ(draft.suggestedSortName(), expected) << authors;
    }
    // The word "and" does not separate authors, so this stays one name.
    EXPECT_EQ(BookDraft::authorNames("Jane Doe and John Roe"), std::vector<std::string>{"Jane Doe and John Roe"});
    // Repeated authors are kept, unlike repeated tags.
    EXPECT_EQ(BookDraft::authorNames("A & A"), (std::vector<std::string>{"A", "A"}));
}
