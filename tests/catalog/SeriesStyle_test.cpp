// Series labels in each style, with the index written as a number of the locale.
#include "Catalog/Settings/SeriesStyle.hpp"

#include <gtest/gtest.h>

using namespace tomery::catalog;

TEST(SeriesStyle, Labels) {
    struct Case {
        SeriesStyle style;
        std::optional<double> index;
        std::string label;
    };
    // The number style leaves out the series name and the name style leaves out the index. A whole
    // index is written without decimals.
    const std::vector<Case> cases = {
        {SeriesStyle::book, 3, "Dune \u00B7 Book 3"},
        {SeriesStyle::hash, 3, "Dune #3"},
        {SeriesStyle::comma, 3, "Dune, Book 3"},
        {SeriesStyle::number, 3, "3"},
        {SeriesStyle::name, 3, "Dune"},
        {SeriesStyle::hash, 2.5, "Dune #2.5"},
        {SeriesStyle::hash, 3.0, "Dune #3"},
        {SeriesStyle::number, 0, "0"},
    };
    for (const auto& c : cases) EXPECT_EQ(label(c.style, "Dune", c.index, "en_US"), c.label) << rawValue(c.style);
    // Without an index every style gives the bare name, even the number style, so a label is never
    // empty here.
    for (SeriesStyle style : allCases<SeriesStyle>()) EXPECT_EQ(label(style, "Dune", std::nullopt, "en_US"), "Dune");
    // The decimal sign follows the locale passed in.
    EXPECT_EQ(label(SeriesStyle::hash, "Dune", 2.5, "de_DE"), "Dune #2,5");
    EXPECT_EQ(rawValue(SeriesStyle::comma), "comma");
    // Raw values are matched with exact case.
    EXPECT_EQ(fromRawValue<SeriesStyle>("Book"), std::nullopt);
}
