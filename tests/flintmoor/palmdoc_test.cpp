/*
 * Tests the packing of book text: a round trip through the byte codec, then the cut into
 * fixed-size records, then both together. A cut may fall inside a UTF-8 character, so a record
 * ends with the missing bytes and a count byte, which have to come off before it is unpacked.
 * Random input uses fixed seeds, so a failure repeats from run to run.
 */
#include "mobi/mobi.hpp"
#include "mobi/palmdoc.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <random>

using namespace flintmoor;

namespace {

std::string prose(std::size_t bytes) {
    static const char* words[] = {"whale", "sea", "Ishmael", "the", "of", "and", "ship", "captain", "white", "ocean",
                                  "naïve", "café", "日本語", "—", "Queequeg", "harpoon"};
    std::mt19937 rng(7);
    std::string out = "<html><body><p>";
    while (out.size() < bytes) {
        out += words[rng() % 16];
        out += (rng() % 11 == 0) ? ".</p>\n<p>" : " ";
    }
    out.resize(bytes);
    return out;
}

// The low two bits of the last byte tell how many borrowed bytes precede it, so a record ending in
// A9 01 loses two bytes. The record must not be empty, since back() needs a byte.
std::string strip_trailing(const std::string& record) {
    const auto n = static_cast<unsigned char>(record.back()) & 3;
    return record.substr(0, record.size() - 1 - n);
}

}  // namespace

TEST(PalmDoc, RoundTripsEveryKindOfInput) {
    std::mt19937 rng(1);
    std::string random_bytes(4096, '\0');
    for (auto& c : random_bytes) c = static_cast<char>(rng());
    const std::vector<std::string> cases = {
        "", "a", std::string(4096, 'x'), std::string(4096, '\0'), " A B C  Z ~", "abcabcabcabcabcabcabc", random_bytes,
        prose(4096), std::string("\x01\x02\x08\x80\xFF\xC3\xA9 \xC3", 9)};
    for (const auto& input : cases) {
        const auto packed = palmdoc::compress(input);
        auto back = palmdoc::decompress(packed);
        ASSERT_TRUE(back.has_value()) << back.error();
        EXPECT_EQ(*back, input);
    }
    // Prose really shrinks.
    const auto text = prose(4096);
    EXPECT_LT(palmdoc::compress(text).size(), text.size() * 3 / 4);
}

TEST(PalmDoc, DecodesEveryCodeForm) {
    // literal, run of 2, space pair, back-reference (distance 3, length 4)
    const std::string packed("a\x02\xC3\xA9\xE2" "bc\x80\x19", 9);
    auto out = palmdoc::decompress(packed);
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "a\xC3\xA9 bbcbbcb");
    EXPECT_FALSE(palmdoc::decompress(std::string("\x80\x19", 2)));  // reference before the start
    EXPECT_FALSE(palmdoc::decompress(std::string("\x05" "ab", 3)));  // run cut short
}

TEST(TextRecords, SplitsAtFixedSizeWithMultibyteEntries) {
    // "é" (2 bytes) straddles the first boundary.
    std::string text(4095, 'a');
    text += "\xC3\xA9";
    text += std::string(100, 'b');
    auto recs = mobi::split_text_records(text);
    ASSERT_EQ(recs.count, 2u);
    EXPECT_EQ(recs.text_length, text.size());
    EXPECT_EQ(recs.records[0].substr(0, 4096), text.substr(0, 4096));
    // The borrowed A9 also stays at the start of the next record, so joining records without
    // stripping them would duplicate it.
    EXPECT_EQ(recs.records[0].substr(4096), std::string("\xA9\x01", 2));
    EXPECT_EQ(recs.records[1].back(), '\0');
    EXPECT_EQ(recs.records[1].substr(0, recs.records[1].size() - 1), text.substr(4096));

    // A three-byte character cut after its first byte needs two bytes of the next record.
    std::string cjk(4095, 'a');
    cjk += "\xE6\x97\xA5";
    EXPECT_EQ(mobi::multibyte_trailing_entry(cjk, 4096), std::string("\x97\xA5\x02", 3));
    EXPECT_EQ(mobi::multibyte_trailing_entry(cjk, 4095), std::string(1, '\0'));
    EXPECT_EQ(mobi::multibyte_trailing_entry(cjk, cjk.size()), std::string(1, '\0'));

    // At 0xFDE9000 bytes, records of 4096 would number 65001; doubling the size brings that down
    // to 32501.
    EXPECT_EQ(mobi::text_record_size(0xFDE9000 - 1), 4096u);
    EXPECT_EQ(mobi::text_record_size(0xFDE9000), 8192u);
}

TEST(TextRecords, CompressionIsIdenticalWhateverTheThreadCount) {
    const auto text = prose(300 * 1024 + 17);
    mobi::TextRecords one, many;
    tbb::task_arena(1).execute([&] { one = mobi::compress_parallel(text); });
    tbb::task_arena(8).execute([&] { many = mobi::compress_parallel(text); });
    // Records must come out in text order with the same bytes, whichever thread finishes first.
    ASSERT_EQ(one.records, many.records);
    std::string joined;
    for (const auto& r : one.records) {
        auto back = palmdoc::decompress(strip_trailing(r));
        ASSERT_TRUE(back);
        joined += *back;
    }
    EXPECT_EQ(joined, text);
}
