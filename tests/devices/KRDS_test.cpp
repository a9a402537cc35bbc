// Reading-state files: what the reader takes from a stream, where it stops, and what it ignores.
#include "Devices/KRDS.hpp"
#include "KindleVolumes.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tomery::devices::KRDS;
using devicetests::KRDSWriter;
using Value = KRDS::Value;
using Type = Value::Type;

// One row of the table below: the stream's bytes and what the reader must make of them. bytes is a
// std::string because the streams hold zero bytes; the wrong-magic row passes its length of 8 for
// the same reason, or the literal would end at its first zero.
struct ProgressCase {
    const char* name;
    std::string bytes;
    // nullopt means the bytes were not accepted as a reading-state file at all, while a Progress
    // with both members empty means the signature was right but nothing usable was found. A bare
    // signature gives the second, seven bytes of it the first.
    std::optional<KRDS::Progress> expected;
};

// Fractions are clamped to 0...1, so 1.02 becomes 1.0 and -0.1 becomes 0.0, while NaN and infinity
// are passed over and the next double is taken. Times are stored in milliseconds and returned in
// seconds: 1'700'000'000'000 becomes 1'700'000'000.0. A long has to be greater than 10^12 to count
// as a time.
TEST(KRDS, ProgressOfFiles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const auto progress = [](std::optional<double> fraction, std::optional<double> at) {
        return std::optional<KRDS::Progress>(KRDS::Progress{fraction, at});
    };
    const std::vector<ProgressCase> cases = {
        {"signature alone", KRDSWriter().data(), progress({}, {})},
        {"seven bytes", KRDSWriter().data().substr(0, 7), std::nullopt},
        {"wrong magic", std::string("\x00\x00\x00\x00\x00\x1A\xB1\x27", 8), std::nullopt},
        {"empty", "", std::nullopt},
        {"fraction", KRDSWriter().open("timer.model").longValue(3).doubleValue(0.4237).close().data(),
         progress(0.4237, {})},
        {"above one", KRDSWriter().open("timer.model").doubleValue(1.02).close().data(), progress(1.0, {})},
        {"below zero", KRDSWriter().open("timer.model").doubleValue(-0.1).close().data(), progress(0.0, {})},
        {"NaN then 0.5", KRDSWriter().open("timer.model").doubleValue(nan).doubleValue(0.5).close().data(),
         progress(0.5, {})},
        {"infinity skipped",
         KRDSWriter().open("timer.model").doubleValue(std::numeric_limits<double>::infinity()).doubleValue(0.25).close().data(),
         progress(0.25, {})},
        {"float is not a double", KRDSWriter().open("timer.model").floatValue(0.5f).close().data(), progress({}, {})},
        {"last read", KRDSWriter().open("lpr").byte(1).string("x").longValue(1'700'000'000'000).close().data(),
         progress({}, 1'700'000'000.0)},
        {"exactly 10^12 not taken", KRDSWriter().open("lpr").longValue(1'000'000'000'000).close().data(),
         progress({}, {})},
        {"an int is not a long", KRDSWriter().open("lpr").integer(2'000'000'000).close().data(), progress({}, {})},
        {"both", KRDSWriter::progress(0.75, 1'650'000'000'000), progress(0.75, 1'650'000'000.0)},
        {"no close: scope runs to the end", KRDSWriter().open("timer.model").byte(1).doubleValue(0.3).data(),
         progress(0.3, {})},
        {"inner close ends the scope",
         KRDSWriter().open("lpr").open("inner").close().longValue(1'700'000'000'000).close().data(),
         progress({}, {})},
        {"nested object visited",
         KRDSWriter().open("outer").open("timer.model").doubleValue(0.6).close().close().data(), progress(0.6, {})},
        {"first qualifying object decides",
         KRDSWriter().open("timer.model").byte(1).close().open("timer.model").doubleValue(0.2).close()
             .open("timer.model").doubleValue(0.9).close().data(),
         progress(0.2, {})},
        {"other names ignored", KRDSWriter().open("timer.model2").doubleValue(0.5).close().data(), progress({}, {})},
        {"tag 0x08 stops", KRDSWriter().open("timer.model").tag(0x08).doubleValue(0.5).close().data(),
         progress({}, {})},
        {"cut-off double keeps the values before",
         KRDSWriter().open("lpr").longValue(1'700'000'000'000).close().open("timer.model").tag(0x04).raw(1, 3).data(),
         progress({}, 1'700'000'000.0)},
        {"absent open name stops", KRDSWriter().tag(0xFE).raw(0x01, 1).open("timer.model").doubleValue(0.5).data(),
         progress({}, {})},
    };
    // The explicit string_view picks the overload that reads bytes; a path would pick the one that
    // opens a file.
    for (const auto& c : cases) EXPECT_EQ(KRDS::progress(std::string_view(c.bytes)), c.expected) << c.name;
}

// Writes one value of each kind and expects them back in stream order, with an object's start and
// end as values of their own.
TEST(KRDS, ValuesOfEveryType) {
    const auto bytes = KRDSWriter()
                           .boolean(true)
                           .integer(-2)
                           .longValue(-3)
                           .string("héllo")
                           .doubleValue(1.5)
                           .shortValue(-4)
                           .floatValue(0.25f)
                           .byte(250)
                           .character(0xFFFF)
                           .absentString()
                           .open("obj")
                           .close()
                           .data();
    // Bytes and characters are read as unsigned, so 250 and 0xFFFF stay positive, while the short,
    // int and long keep their sign. The reals 1.5 and 0.25 are exact in binary, which lets them be
    // compared with plain equality.
    const std::vector<Value> expected = {
        Value::boolean(true),
        Value::integral(Type::intValue, -2),
        Value::integral(Type::longValue, -3),
        Value::string("héllo"),
        Value::real(Type::doubleValue, 1.5),
        Value::integral(Type::shortValue, -4),
        Value::real(Type::floatValue, 0.25),
        Value::integral(Type::byteValue, 250),
        Value::integral(Type::charValue, 0xFFFF),
        Value::string(std::nullopt),
        Value::opening("obj"),
        Value::closing(),
    };
    EXPECT_EQ(KRDS::values(bytes), expected);
}

// In the first case the string claims 50 bytes but only the five of "short" follow. Each stream
// starts with a good byte value, so a result holding just that value shows that damage ends the
// reading without discarding what was already read.
TEST(KRDS, DamageKeepsWhatCameBefore) {
    // A string whose length runs past the end, and an unknown tag, end the stream.
    EXPECT_EQ(KRDS::values(KRDSWriter().byte(1).tag(0x03).raw(0, 1).raw(50, 2).bytes("short").data()),
              std::vector<Value>{Value::integral(Type::byteValue, 1)});
    // The byte 2 after the unknown tag must not appear: without knowing the tag's size the reader
    // can't tell where the next value starts.
    EXPECT_EQ(KRDS::values(KRDSWriter().byte(1).tag(0x3C).byte(2).data()),
              std::vector<Value>{Value::integral(Type::byteValue, 1)});
    // Here the stream ends right after a string's tag, before its length.
    EXPECT_EQ(KRDS::values(KRDSWriter().byte(1).tag(0x03).data()),
              std::vector<Value>{Value::integral(Type::byteValue, 1)});
}

TEST(KRDS, InvalidUTF8BecomesReplacementCharacters) {
    // The literal is split because a hex escape takes as many hex digits as follow, and b is one
    // of them.
    const auto values = KRDS::values(KRDSWriter().string("a\xFF" "b").data());
    ASSERT_TRUE(values);
    // EF BF BD is U+FFFD in UTF-8. One bad byte becomes one such character, and the letters around
    // it survive.
    EXPECT_EQ(*values, std::vector<Value>{Value::string("a\xEF\xBF\xBD" "b")});
}

// Equality compares type as well as content: an int 1 differs from a long 1, and an absent string
// from an empty one. NaN follows the floating-point rule, so tables that compare values can't use
// it as an expected result.
TEST(KRDS, NaNEqualsNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(Value::real(Type::doubleValue, nan), Value::real(Type::doubleValue, nan));
    EXPECT_NE(Value::integral(Type::intValue, 1), Value::integral(Type::longValue, 1));
    EXPECT_NE(Value::string(std::nullopt), Value::string(""));
}

TEST(KRDS, ProgressOfAFile) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "b.yjf", KRDSWriter::progress(0.5, 1'700'000'000'000));
    EXPECT_EQ(KRDS::progress(dir / "b.yjf"), (KRDS::Progress{0.5, 1'700'000'000.0}));
    // A missing file and a folder give the same nullopt as bytes with a wrong signature, so
    // callers can't tell these cases apart by the result.
    EXPECT_EQ(KRDS::progress(dir / "missing.yjf"), std::nullopt);
    EXPECT_EQ(KRDS::progress(dir.path()), std::nullopt);  // a folder is not a file
}

}  // namespace
