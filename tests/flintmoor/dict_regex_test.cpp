/*
 * Checks the regex wrapper's replacement, iteration and search against empty matches, an optional
 * group, Unicode whitespace and a stray byte.
 */
#include "dict/dict_regex.hpp"

#include <gtest/gtest.h>

using flintmoor::dict_regex::Regex;

TEST(DictRegex, ReplaceAllGroupsAndEmptyMatches) {
    Regex empty("x*");
    EXPECT_EQ(empty.replace_all("abc", "-"), "-a-b-c-");
    EXPECT_EQ(empty.replace_all("é", "-"), "-é-");  // an empty match never splits a character
    Regex pair(R"((\w)(\d)?)");
    std::string seen;
    pair.for_each("a1 b", [&](const auto& m) {
        // Group 2 is optional, so has(2) is asked before group(2) is read: "b" has no digit and
        // gives "b_;".
        seen += std::string(m.group(1)) + (m.has(2) ? std::string(m.group(2)) : "_") + ";";
    });
    EXPECT_EQ(seen, "a1;b_;");
    // Unicode classes and invalid UTF-8 in the subject.
    EXPECT_EQ(Regex(R"(\s+)").replace_all("a\u00A0\u2003b", " "), "a b");
    EXPECT_EQ(Regex("b").replace_all("a\xFF" "b", "c"), "a\xFF" "c");
    EXPECT_FALSE(Regex("z").search("abc").has_value());
    EXPECT_FALSE(Regex("a").search("abc", 4).has_value());
}
