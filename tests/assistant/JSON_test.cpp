/*
 * Checks the assistant's JSON value from both ends: text decoded into values, and values written
 * back in one fixed form. Most tests run a table of inputs with the exact result wanted, so a
 * change in number format, key order or escaping shows up here. The limits are tested on both
 * sides: whole numbers at 9e15, nesting at 512 levels, integers at 64 bits. The remaining tests
 * cover the accessors, equality and hashing that callers build on. No state is shared between
 * tests, so they can run in any order.
 */
#include "Assistant/JSON.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <unordered_set>

using tomery::assistant::JSON;

namespace {

// The largest whole number below the limit. It is under 2^53, so a double holds it exactly and the
// literal is not rounded up to 9e15.
constexpr double justBelow9e15 = 8'999'999'999'999'999.0;
const double notANumber = std::numeric_limits<double>::quiet_NaN();
const double infinity = std::numeric_limits<double>::infinity();

}  // namespace

// The limit is exclusive and the same on both sides of zero. A fraction gives no value instead of
// being cut, so 3.5 does not become 3, and strings and booleans are not converted.
TEST(JSON, IntegerValueTakesWholeNumbersBelow9e15Only) {
    const struct {
        JSON value;
        std::optional<std::int64_t> expected;
    } cases[] = {
        {3.0, 3},
        {-2, -2},
        {3.5, std::nullopt},
        {justBelow9e15, 8'999'999'999'999'999},
        {-justBelow9e15, -8'999'999'999'999'999},
        {9e15, std::nullopt},
        {-9e15, std::nullopt},
        {1e300, std::nullopt},
        {notANumber, std::nullopt},
        {infinity, std::nullopt},
        {-infinity, std::nullopt},
        {-0.0, 0},
        {"3", std::nullopt},
        {true, std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.integerValue(), c.expected) << c.value.encoded();
}

// Equal values have to give equal text, so keys are sorted by their bytes: "Z" before "z", and "é"
// last because its first byte is above ASCII. Whole numbers below 9e15 are written without a
// fraction or exponent, and -0.0 loses its sign.
TEST(JSON, WritesOneFixedForm) {
    // Control characters below 0x20 are escaped while 0x7F goes out as it is. Each of the stray
    // bytes FF and FE becomes its own replacement character, but a sequence cut short, E2 9C,
    // becomes a single one.
    const struct {
        JSON value;
        const char* written;
    } cases[] = {
        {3.0, "3"},
        {-0.0, "0"},
        {-32601, "-32601"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {9e15, "9e+15"},
        {1e16, "1e+16"},
        {justBelow9e15, "8999999999999999"},
        {1.5e-7, "1.5e-07"},
        {JSON::object({{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
        {JSON::object({{"é", 1}, {"z", 2}, {"Z", 3}}), R"({"Z":3,"z":2,"é":1})"},
        {"a/b", R"("a/b")"},
        {"quote \" backslash \\ tab \t line\n nul", R"("quote \" backslash \\ tab \t line\n nul")"},
        {std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\x7f\""},
        {"Zoë ✓ 𝄞", "\"Zoë ✓ 𝄞\""},
        {std::string("bad \xff\xfe end"), "\"bad \xEF\xBF\xBD\xEF\xBF\xBD end\""},
        {std::string("cut \xE2\x9C"), "\"cut \xEF\xBF\xBD\""},
        {JSON::array({1, "two", nullptr, false, JSON::array({}), JSON(JSON::Object{})}),
         R"([1,"two",null,false,[],{}])"},
        {JSON(std::optional<std::string>()), "null"},
        {JSON(std::optional<double>(4.0)), "4"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.value.encoded(), c.written);
}

// JSON has no way to write NaN or infinity. One such number at any depth spoils the whole output,
// so a reader never gets a document with a part silently altered.
TEST(JSON, ANumberThatIsNotFiniteMakesTheWholeOutputNull) {
    for (const auto& value : {JSON(notANumber), JSON(infinity), JSON::array({1, JSON::array({2, notANumber})}),
                              JSON::object({{"fine", 1}, {"deep", JSON::object({{"x", -infinity}})}})}) {
        // encode reports the failure as an empty result, while encoded falls back to the text
        // null.
        EXPECT_FALSE(value.encode().has_value());
        EXPECT_EQ(value.encoded(), "null");
    }
}

// The text must be one value with nothing but whitespace around it. Reading is stricter than
// writing: a bad UTF-8 byte is refused here, not replaced. 1e400 is refused because it overflows a
// double.
TEST(JSON, DecodesOneCompleteText) {
    const struct {
        const char* text;
        std::optional<JSON> expected;
    } cases[] = {
        {"true", JSON(true)},
        {"1", JSON(1)},
        {"1.0", JSON(1)},
        {" \r\n\t42 \r", JSON(42)},
        {R"("x")", JSON("x")},
        {"null", JSON()},
        {R"({"a":[1,{"b":null}]})", JSON::object({{"a", JSON::array({1, JSON::object({{"b", nullptr}})})}})},
        {R"("\u00e9\ud834\udd1e")", JSON("é𝄞")},
        {"12345678901234567890", JSON(12345678901234567890.0)},
        {"", std::nullopt},
        {"   ", std::nullopt},
        {"\t\t", std::nullopt},
        {"{\"a\":1", std::nullopt},
        {"1 2", std::nullopt},
        {"[1,]", std::nullopt},
        {"nul", std::nullopt},
        {"1e400", std::nullopt},
        {"\"bad \xff\"", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto decoded = JSON::decode(c.text);
        // Stops on a mismatch, since the comparison below unwraps both sides.
        ASSERT_EQ(decoded.has_value(), c.expected.has_value()) << c.text;
        if (c.expected) {
            EXPECT_EQ(*decoded, *c.expected) << c.text;
        }
    }
    EXPECT_EQ(JSON::decode("1")->encoded(), "1");
}

// The limit bounds how deep the parser can go, so a million opening brackets are refused instead
// of exhausting the stack. Objects count as levels too: 600 of them, properly closed, are still
// refused.
TEST(JSON, NestingIsReadTo512LevelsAndRefusedBeyond) {
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    const auto deepest = JSON::decode(nested(512));
    ASSERT_TRUE(deepest.has_value());
    EXPECT_EQ(deepest->encoded(), nested(512));
    EXPECT_FALSE(JSON::decode(nested(513)).has_value());
    EXPECT_FALSE(JSON::decode(std::string(1'000'000, '[')).has_value());
    std::string objects;
    for (int i = 0; i < 600; ++i) objects += R"({"a":)";
    EXPECT_FALSE(JSON::decode(objects + "1" + std::string(600, '}')).has_value());
}

// The later value wins, so "a" ends as 2.
TEST(JSON, ARepeatedKeyKeepsOneValue) {
    const auto decoded = JSON::decode(R"({"a":1,"a":2})");
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->objectValue()->size(), 1u);
    EXPECT_EQ(decoded->encoded(), R"({"a":2})");
}

// A wrong kind gives a null pointer or an empty optional, never a converted value.
TEST(JSON, AccessorsNeverConvertBetweenCases) {
    EXPECT_EQ(JSON(3).stringValue(), nullptr);
    EXPECT_EQ(JSON("3").numberValue(), std::nullopt);
    EXPECT_EQ(JSON(1).boolValue(), std::nullopt);
    EXPECT_EQ(JSON("x").arrayValue(), nullptr);
    EXPECT_TRUE(JSON().isNull());
    EXPECT_FALSE(JSON(0).isNull());
    EXPECT_EQ(JSON::array({1}).member("a"), nullptr);
    EXPECT_EQ(JSON::object({{"b", 1}}).member("a"), nullptr);
    // A key holding null differs from a missing key: member gives a pointer to a null value here,
    // and no pointer when the key is absent.
    const auto withNull = JSON::object({{"a", nullptr}});
    ASSERT_NE(withNull.member("a"), nullptr);
    EXPECT_TRUE(withNull.member("a")->isNull());
}

TEST(JSON, EqualityIsStructuralAndHashingAgrees) {
    const auto ab = *JSON::decode(R"({"a":1,"b":[1,2]})");
    const auto ba = *JSON::decode(R"({"b":[1,2],"a":1})");
    EXPECT_EQ(ab, ba);
    EXPECT_EQ(ab.hash(), ba.hash());
    EXPECT_NE(JSON::array({1, 2}), JSON::array({2, 1}));
    // 0.0 and -0.0 compare equal although their bits differ, so their hashes must match as well or
    // a hash set would keep both.
    EXPECT_EQ(JSON(0.0), JSON(-0.0));
    EXPECT_EQ(JSON(0.0).hash(), JSON(-0.0).hash());
    // NaN is unequal even to itself, as for plain doubles.
    EXPECT_NE(JSON(notANumber), JSON(notANumber));
    EXPECT_NE(JSON(1), JSON("1"));
    EXPECT_NE(JSON(), JSON(false));
    EXPECT_NE(JSON::object({{"a", 1}}), JSON::object({{"a", 1}, {"b", 2}}));
    // Five entries collapse to three: 1 and 1.0 are one number, ab and ba are one object, and the
    // string "1" stands alone.
    const std::unordered_set<JSON> set{JSON(1), JSON(1.0), JSON("1"), ab, ba};
    EXPECT_EQ(set.size(), 3u);
}

// An integer past 64 bits (a request id above 2^63) is written back with its own digits, and reads as its double.
TEST(JSON, AnIntegerWiderThan64BitsKeepsItsDigits) {
    // The values sit on the edges: 2^63 is one past the signed range, 2^64 - 1 and 2^64 lie around
    // the unsigned one, and -2^63 - 1 is one below the signed minimum.
    for (const std::string digits : {"9223372036854775808", "18446744073709551615", "18446744073709551616",
                                     "-9223372036854775809", "123456789012345678901234567890"}) {
        const auto decoded = JSON::decode("[" + digits + "]");
        ASSERT_TRUE(decoded.has_value()) << digits;
        const auto& number = decoded->arrayValue()->at(0);
        EXPECT_EQ(number.kind(), JSON::Kind::number) << digits;
        EXPECT_EQ(decoded->encoded(), "[" + digits + "]");
        EXPECT_EQ(number.numberValue(), std::strtod(digits.c_str(), nullptr)) << digits;
        EXPECT_FALSE(number.integerValue().has_value()) << digits;
        // Equality looks at the double and not at the kept digits.
        EXPECT_EQ(number, JSON(std::strtod(digits.c_str(), nullptr))) << digits;
    }
    // The largest signed 64-bit integer also keeps its digits, though it is above 9e15. Numbers
    // written with an exponent take the usual form, so 2.5e3 becomes 2500.
    EXPECT_EQ(JSON::decode("[9223372036854775807,1e20,2.5e3]")->encoded(), "[9223372036854775807,1e+20,2500]");
}
