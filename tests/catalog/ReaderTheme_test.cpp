/*
 * Checks how theme ids, colour texts and contrast figures are worked out, by calling ReaderTheme
 * with literal inputs. Colour text is the common thread: rgb reads it into three channel numbers,
 * hex writes such numbers back, and the luminance, contrast and darkness checks depend on the text
 * being readable. Unreadable text gives an absent value, which inkContrast reports as a ratio of
 * 1. The tests share no state and can run in any order.
 */
#include "Catalog/Records/ReaderTheme.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <unordered_set>

using tomery::catalog::ReaderTheme;
using ID = ReaderTheme::ID;

namespace {

TEST(ReaderTheme, IDsAndBuiltInThemes) {
    for (ID id : ReaderTheme::allIDs) EXPECT_EQ(ReaderTheme::idFrom(ReaderTheme::rawValue(id)), id);
    EXPECT_EQ(ReaderTheme::idFrom("night"), ID::night);
    // Matching is exact: a capital letter is enough to lose the id.
    EXPECT_EQ(ReaderTheme::idFrom("Night"), std::nullopt);
    EXPECT_EQ(ReaderTheme::idFrom("sepia"), std::nullopt);
    EXPECT_EQ(ReaderTheme::idFrom(""), std::nullopt);

    // Custom has an id but no fixed colours, so looking it up yields nothing and builtIns has no
    // entry for it.
    EXPECT_EQ(ReaderTheme::theme(ID::custom), std::nullopt);
    EXPECT_EQ(ReaderTheme::theme(ID::grey), (ReaderTheme{ID::grey, "Grey", "#dcdcd8", "#262624", "#1d4a80"}));
    // This must be an ASSERT, since the loop below indexes up to 3 and may not run on a shorter
    // list.
    ASSERT_EQ(ReaderTheme::builtIns().size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(ReaderTheme::builtIns()[i].id, ReaderTheme::allIDs[i]);

    // Only Night is dark; every built-in meets the minimum contrast.
    for (const auto& t : ReaderTheme::builtIns()) {
        SCOPED_TRACE(t.name);
        EXPECT_EQ(t.isDark(), t.id == ID::night);
        EXPECT_GE(t.inkContrast(), ReaderTheme::minimumContrast);
    }
    EXPECT_NEAR(ReaderTheme::theme(ID::white)->inkContrast(), 16.8, 0.05);

    const auto& d = ReaderTheme::customDefault();
    // custom takes the ink before the page, while the struct keeps the page before the ink:
    // #24352a is passed first here but stands after #e8efe6 in the result.
    const auto custom = ReaderTheme::custom(d.ink, d.page, d.link);
    EXPECT_EQ(custom, (ReaderTheme{ID::custom, "Custom", "#e8efe6", "#24352a", "#1f6f78"}));
    EXPECT_NEAR(custom.inkContrast(), 11.1, 0.05);
    EXPECT_FALSE(custom.isDark());

    // The word "black" is not a readable page colour. The ratio then falls to 1, the lowest two
    // colours can have, and the theme counts as light.
    const auto noPage = ReaderTheme::custom("#000000", "black", "#0000ff");
    EXPECT_EQ(noPage.inkContrast(), 1);
    EXPECT_FALSE(noPage.isDark());

    // A size of 4 shows that no two built-ins compare equal; the set also needs the type's own
    // hash.
    std::unordered_set<ReaderTheme> set(ReaderTheme::builtIns().begin(), ReaderTheme::builtIns().end());
    EXPECT_EQ(set.size(), 4u);
}

TEST(ReaderTheme, ReadingColourText) {
    using RGB = ReaderTheme::RGB;
    // One leading # is optional, and exactly six hex digits of either case must follow. The signs,
    // the spaces and the 0x prefix are listed because common number parsers accept them, even
    // where the length happens to be six.
    const struct {
        const char* text;
        std::optional<RGB> rgb;
    } cases[] = {
        {"#ffffff", RGB{1, 1, 1}},
        {"000000", RGB{0, 0, 0}},
        {"#FF0080", RGB{1, 0, 128 / 255.0}},
        {"#1f6f78", RGB{0x1f / 255.0, 0x6f / 255.0, 0x78 / 255.0}},
        {"1F6F78", RGB{0x1f / 255.0, 0x6f / 255.0, 0x78 / 255.0}},
        {"#fff", std::nullopt},
        {"", std::nullopt},
        {"#", std::nullopt},
        {"#12345g", std::nullopt},
        {"#1f6f78ff", std::nullopt},
        {" #1f6f78", std::nullopt},
        {"#1f6f7 ", std::nullopt},
        {"##1f6f7", std::nullopt},
        {"#+1f6f7", std::nullopt},
        {"#-1f6f7", std::nullopt},
        {"0x1f6f", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Doubles are compared exactly, so a channel must be the very value its byte divided by
        // 255 gives.
        EXPECT_EQ(ReaderTheme::rgb(c.text), c.rgb);
    }
}

TEST(ReaderTheme, WritingColourText) {
    // Channels are clamped to 0..1, NaN becomes 0, and halves round up: 0.5 / 255 scales back to
    // 0.5 and is written as 01.
    const struct {
        double r, g, b;
        const char* text;
    } cases[] = {
        {1, 0.5, 0, "#ff8000"},  // 127.5 goes up
        {-0.2, 1.7, std::nan(""), "#00ff00"},
        {0, 0, 0, "#000000"},
        {1, 1, 1, "#ffffff"},
        {-INFINITY, INFINITY, 0.5 / 255, "#00ff01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ReaderTheme::hex(c.r, c.g, c.b), c.text);
    }
    for (const char* text : {"#1F6F78", "a0b1c2", "#000000", "#FFFFFF", "#8ab4f8"}) {
        SCOPED_TRACE(text);
        auto c = ReaderTheme::rgb(text);
        // Stops the test before the absent value would be dereferenced below.
        ASSERT_TRUE(c);
        std::string lower = text[0] == '#' ? text : std::string("#") + text;
        // tolower is undefined for negative values, hence the cast through unsigned char.
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_EQ(ReaderTheme::hex(c->red, c->green, c->blue), lower);
    }
}

TEST(ReaderTheme, LuminanceAndContrast) {
    EXPECT_EQ(ReaderTheme::luminance("#ffffff"), 1.0);
    EXPECT_EQ(ReaderTheme::luminance("#000000"), 0.0);
    EXPECT_EQ(ReaderTheme::luminance("#fff"), std::nullopt);
    // The ratio is (lighter + 0.05) / (darker + 0.05), so white and black give 1.05 / 0.05 = 21 in
    // either argument order.
    EXPECT_NEAR(*ReaderTheme::contrast("#ffffff", "#000000"), 21, 1e-9);
    EXPECT_NEAR(*ReaderTheme::contrast("#000000", "#ffffff"), 21, 1e-9);
    EXPECT_EQ(ReaderTheme::contrast("#ffffff", "white"), std::nullopt);
    EXPECT_EQ(ReaderTheme::contrast("nope", "#ffffff"), std::nullopt);

    // The dark line sits between grey 117 (about 0.178) and 118 (about 0.181).
    EXPECT_TRUE(ReaderTheme::custom("#ffffff", "#757575", "#ffffff").isDark());
    EXPECT_FALSE(ReaderTheme::custom("#ffffff", "#767676", "#ffffff").isDark());

    // The minimum contrast line against white sits between grey 118 (about 4.54) and 119 (about 4.48).
    const auto at118 = *ReaderTheme::contrast("#767676", "#ffffff");
    const auto at119 = *ReaderTheme::contrast("#777777", "#ffffff");
    EXPECT_NEAR(at118, 4.54, 0.01);
    EXPECT_NEAR(at119, 4.48, 0.01);
    EXPECT_GE(at118, ReaderTheme::minimumContrast);
    EXPECT_LT(at119, ReaderTheme::minimumContrast);
}

TEST(ReaderTheme, LegacyAppearanceWords) {
    using Choice = ReaderTheme::LegacyChoice;
    // The flag is set for "auto" alone. "sepia" is no theme id, yet as a legacy word it leads to
    // paper, and "night" fills both theme places with night. Words match exactly, including case
    // and trailing spaces.
    const struct {
        const char* word;
        std::optional<Choice> choice;
    } cases[] = {
        {"auto", Choice{true, ID::white, ID::night}},
        {"light", Choice{false, ID::white, ID::night}},
        {"sepia", Choice{false, ID::paper, ID::night}},
        {"night", Choice{false, ID::night, ID::night}},
        {"Auto", std::nullopt},
        {"dark", std::nullopt},
        {"", std::nullopt},
        {"light ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        EXPECT_EQ(ReaderTheme::legacyChoice(c.word), c.choice);
    }
}

}  // namespace
