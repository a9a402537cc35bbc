/*
 * Checks the huffdic encoder and decoder against each other and against tables built by hand. The
 * round-trip tests cut a text into chunks, encode them, turn the encoding into one HUFF and
 * several CDIC records, parse those into tables and decode each packed chunk back. The decoder
 * tests skip the encoder: flat_code and cdic_of give a dictionary in which one byte is one code,
 * so that a single field can be damaged and the exact error text compared. Records travel as
 * string views, so the strings behind them must outlive every parse and decode.
 */
#include "mobi/huffcdic.hpp"
#include "mobi/huffdic_encode.hpp"
#include "mobi/mobi_bytes.hpp"

#include "dictionary_samples.hpp"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <unistd.h>

using namespace flintmoor;
using huffdic_encode::HuffEncoding;

namespace {

// Dictionary-style markup over the system word list (or a built-in list when it is missing).
std::string dictionary_text(std::size_t bytes) {
    return dictionary_samples::dictionary_text(
        bytes, 11, 14, {"apple", "banana", "cherry", "déjà", "naïve", "über", "zebra", "quartz", "fjord"});
}

// The views point into text, so the caller keeps that string alive and unchanged. The last chunk
// may be short: 10000 bytes give 4096, 4096 and 1808. Empty text gives no chunks.
std::vector<std::string_view> chunks_of(std::string_view text, std::size_t size = 4096) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < text.size(); at += size) out.push_back(text.substr(at, size));
    return out;
}

// Owns the record bytes. views() lists HUFF first and then the CDIC records in order, the layout
// parse_huff_cdic expects, and its result is valid only while this object lives unmodified.
struct Dictionary {
    std::string huff;
    std::vector<std::string> cdic;
    std::vector<std::string_view> views() const {
        std::vector<std::string_view> v{huff};
        for (const auto& c : cdic) v.push_back(c);
        return v;
    }
};

Dictionary records_of(const HuffEncoding& enc) {
    auto cdic = huffdic_encode::cdic_records(enc);
    // EXPECT rather than ASSERT, because ASSERT needs a function returning void. On failure the
    // dictionary comes back without CDIC records and the caller's parse check fails as well.
    EXPECT_TRUE(cdic.has_value());
    return {huffdic_encode::huff_record(enc), cdic.value_or(std::vector<std::string>{})};
}

// A code where every code is 8 bits: byte b names phrase 255 - b.
HuffEncoding flat_code() {
    HuffEncoding enc;
    // Puts the minimum for lengths 1 to 7 just above the largest prefix of that length, so no
    // shorter code can match. For length 3 the minimum is 8, while three bits reach only 7.
    for (int l = 1; l < 8; ++l) enc.min[l] = 1u << l;
    enc.used[8] = true;
    enc.count[8] = 256;
    enc.min[8] = 0;
    // The phrase number is this maximum minus the code, so byte 0xFF names phrase 0 and byte 0x00
    // names phrase 255.
    enc.max[8] = 255;
    return enc;
}

// One CDIC record holding the phrases (literal flag per phrase).
std::string cdic_of(const std::vector<std::pair<std::string, bool>>& phrases, std::uint32_t bits = 8,
                    std::uint32_t total = 0) {
    using mobi::bytes::put_u16;
    using mobi::bytes::put_u32;
    std::string rec = "CDIC";
    // The header is the magic plus three 4-byte fields, 16 bytes in all; the phrase offset table
    // starts right after it.
    put_u32(rec, 16);
    // The phrase count declared for the whole dictionary, not for this record alone. A total of 0
    // means the record is the only one and its own phrase count is used.
    put_u32(rec, total ? total : static_cast<std::uint32_t>(phrases.size()));
    put_u32(rec, bits);
    // Offsets count from the end of the header, so the first phrase lies just past the table of
    // 2-byte entries. For "hello " and "world" they are 4 and 12: each phrase takes its 2-byte
    // length plus its bytes. They are stored in 16 bits, which limits how much one record can
    // hold.
    std::size_t offset = 2 * phrases.size();
    for (const auto& [bytes, literal] : phrases) {
        put_u16(rec, static_cast<std::uint16_t>(offset));
        offset += 2 + bytes.size();
    }
    for (const auto& [bytes, literal] : phrases) {
        // The top bit marks a literal phrase and leaves 15 bits for the length, so a phrase may
        // have at most 32767 bytes. A literal "a" is stored with 0x8001. Without the flag the
        // bytes are themselves codes to be decoded.
        put_u16(rec, static_cast<std::uint16_t>(bytes.size() | (literal ? 0x8000 : 0)));
        rec += bytes;
    }
    return rec;
}

// The code for a phrase under flat_code: phrase 0 gives 0xFF, phrase 9 gives 0xF6. Valid for 0 to
// 255 only.
std::string byte_of_phrase(int phrase) { return std::string(1, static_cast<char>(255 - phrase)); }

std::string error_text(const std::expected<std::string, huffcdic::HuffCdicError>& r) {
    return r ? std::string("ok") : huffcdic::format_error(r.error());
}

// Sets an environment variable for one scope, or removes it when value is null, and puts the
// earlier state back at the end, including the state of not being set.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // Copied into a string before setenv runs, because the pointer from getenv may not survive
        // a change to the environment.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    // Only the pointer is kept and the destructor uses it again, so the name must outlive the
    // object; the tests pass string literals.
    const char* name_;
    std::optional<std::string> old_;
};

}  // namespace

TEST(HuffCdicEncoder, RoundTripsEveryRecordOfADictionaryText) {
    const std::string text = dictionary_text(600000);
    const auto chunks = chunks_of(text);
    auto enc = huffdic_encode::encode_huff_cdic(chunks, text.size());
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->tokens.size(), chunks.size());
    const Dictionary dict = records_of(*enc);
    // The size doesn't depend on the text. It equals a 24-byte header plus twice the sum of the
    // 1024-byte entry table and the 256-byte length table named in the parse errors below.
    EXPECT_EQ(dict.huff.size(), 2584u);
    const auto views = dict.views();
    // The last argument counts the HUFF record too, so it is the number of views and not the
    // number of CDIC records.
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, static_cast<std::uint32_t>(views.size()));
    ASSERT_TRUE(tables) << huffcdic::format_error(tables.error());
    EXPECT_EQ(tables->phrases.size(), enc->phrases.size());
    std::uint64_t coded = 0;
    for (std::size_t r = 0; r < chunks.size(); ++r) {
        // tokens[r] belongs to chunks[r], and each token is an index into codes. Every record is
        // packed on its own and so can be decoded without its neighbours.
        const std::string packed = huffdic_encode::pack_codes(enc->codes, enc->tokens[r]);
        coded += packed.size();
        auto decoded = huffcdic::decode_record(*tables, packed);
        ASSERT_TRUE(decoded) << "record " << r << ": " << huffcdic::format_error(decoded.error());
        ASSERT_EQ(*decoded, chunks[r]) << "record " << r;
    }
    EXPECT_LT(coded, text.size() / 2);  // dictionary markup compresses well
}

TEST(HuffCdicEncoder, SameOutputAtOneAndManyThreads) {
    const std::string text = dictionary_text(200000);
    const auto chunks = chunks_of(text);
    std::optional<HuffEncoding> one, many;
    {
        // The limit holds only while this object lives. The inner block ends it before the second
        // encoding, which would otherwise run on one thread too and prove nothing.
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
        one = huffdic_encode::encode_huff_cdic(chunks, text.size());
    }
    many = huffdic_encode::encode_huff_cdic(chunks, text.size());
    ASSERT_TRUE(one && many);
    // Tokens are phrase numbers, so equal tokens mean equal output only if the phrase lists match
    // in order as well.
    EXPECT_EQ(one->phrases, many->phrases);
    EXPECT_EQ(one->tokens, many->tokens);
    EXPECT_EQ(huffdic_encode::huff_record(*one), huffdic_encode::huff_record(*many));
}

TEST(HuffCdicEncoder, DegenerateInputsGiveNoEncoding) {
    // Every byte value present and a phrase budget of 256 symbols: no room.
    std::string all;
    for (int rep = 0; rep < 4; ++rep)
        for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
    huffdic_encode::Settings small;
    small.phrases = 256;
    std::vector<std::string_view> records{all};
    EXPECT_FALSE(huffdic_encode::encode_huff_cdic(records, all.size(), small, false));
    // Too few symbols for an 8-bit all-zero code.
    const std::string ab = "abababab";
    std::vector<std::string_view> tiny{ab};
    EXPECT_FALSE(huffdic_encode::encode_huff_cdic(tiny, ab.size(), huffdic_encode::Settings{}, false));
    EXPECT_FALSE(huffdic_encode::encode_huff_cdic(std::span<const std::string_view>{}, 0, huffdic_encode::Settings{}, false));
}

TEST(HuffCdicEncoder, RoundZeroAloneStillEncodes) {
    const std::string text = dictionary_text(100000);
    const auto chunks = chunks_of(text);
    huffdic_encode::Settings settings;
    // With no refinement rounds the starting dictionary has to be usable by itself.
    settings.rounds = 0;
    auto enc = huffdic_encode::encode_huff_cdic(chunks, text.size(), settings, false);
    ASSERT_TRUE(enc);
    const Dictionary dict = records_of(*enc);
    const auto views = dict.views();
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, static_cast<std::uint32_t>(views.size()));
    ASSERT_TRUE(tables);
    // Record 3 covers bytes 12288 to 16383 of the text. value() throws if decoding failed, which
    // the test framework reports as a failure.
    EXPECT_EQ(huffcdic::decode_record(*tables, huffdic_encode::pack_codes(enc->codes, enc->tokens[3])).value(), chunks[3]);
}

TEST(HuffCdicEncoder, EnvironmentNumbers) {
    struct Case {
        const char* value;
        // A leading plus is accepted and 0 is a real value, not a request for the default.
        // Trailing space, minus sign, exponent, empty text, a lone plus, a number too large for
        // the type and an unset variable all give the default, 7.
        std::size_t expected;
    } cases[] = {{"40", 40}, {"+40", 40}, {"0", 0}, {"40 ", 7}, {"-1", 7}, {"4e1", 7}, {"", 7}, {"+", 7},
                 {"99999999999999999999999", 7}, {nullptr, 7}};
    for (const auto& c : cases) {
        ScopedEnv env("FH_TEST_VALUE", c.value);
        EXPECT_EQ(huffdic_encode::env_usize("FH_TEST_VALUE", 7), c.expected) << (c.value ? c.value : "(unset)");
    }
}

TEST(HuffCdicEncoder, SettingsThatWouldBreakTheEncoderFallBackToDefaults) {
    // These objects live to the end of the test, so the environment still holds the bad values
    // when the encoder is called below without explicit settings.
    ScopedEnv floor("FH_FLOOR", "0");
    ScopedEnv plen("FH_PLEN", "65");
    ScopedEnv mlen("FH_MLEN", "500");
    ScopedEnv spec("FH_SPEC", "0");
    std::vector<std::string> warnings;
    const auto s = huffdic_encode::read_settings(1 << 20, &warnings);
    EXPECT_EQ(s.floor, 1000u);
    EXPECT_EQ(s.plen, 24u);
    EXPECT_EQ(s.mlen, 64u);
    EXPECT_EQ(s.spec, 1u);
    EXPECT_EQ(s.rounds, 40u);
    // Four settings were replaced but only two warnings are expected, so don't count on one
    // warning for each replaced value.
    EXPECT_EQ(warnings.size(), 2u);
    // The encoder runs with them.
    const std::string text = dictionary_text(70000);
    const auto chunks = chunks_of(text);
    EXPECT_TRUE(huffdic_encode::encode_huff_cdic(chunks, text.size()));
}

TEST(HuffCdicEncoder, PackCodesPadsTheLastByteWithZeros) {
    // Each code is its value and its bit length. The length is what keeps the leading zero of 011,
    // which the value 3 alone would lose.
    const std::vector<huffdic_encode::Code> codes{{0b1, 1}, {0b011, 3}, {0x1FF, 9}};
    const std::vector<std::uint32_t> tokens{0, 1, 2, 0};
    // 1 011 111111111 1 -> 1011 1111 | 1111 1100 | 0... (14 bits)
    EXPECT_EQ(huffdic_encode::pack_codes(codes, tokens), std::string("\xBF\xFC", 2));
    EXPECT_EQ(huffdic_encode::pack_codes(codes, std::vector<std::uint32_t>{}), "");
}

TEST(HuffCdicEncoder, ChooseHuffdicDecidesAgainstPalmDoc) {
    const std::string text = dictionary_text(150000);
    // One file per process: other runs of this test on the machine share the temporary folder.
    const std::string dump_path = ::testing::TempDir() + "/huff_dump." + std::to_string(::getpid()) + ".bin";
    ScopedEnv dump("FLINTMOOR_HUFF_DUMP", dump_path.c_str());
    std::ostringstream status;
    // The second argument is the size to beat. The full text size lets huffdic win here; 1000
    // below makes it lose, and the status line then starts differently.
    auto chosen = huffdic_encode::choose_huffdic(text, text.size(), status);
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->text_records.size(), (text.size() + 4095) / 4096);
    EXPECT_TRUE(status.str().starts_with("Compressed text with huffdic: ")) << status.str();
    EXPECT_TRUE(chosen->datp.starts_with("DATP"));
    // The DATP record stores the number of text records as 16 bits at offset 10.
    EXPECT_EQ(mobi::bytes::get_u16(chosen->datp, 10), chosen->text_records.size());
    std::ifstream in(dump_path, std::ios::binary);
    // Read before the next choose_huffdic call, because the variable still names this file then.
    // The dump holds the text plus 4 bytes for each text record.
    std::string dumped((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(dumped.size(), text.size() + 4 * chosen->text_records.size());

    std::ostringstream keep;
    EXPECT_FALSE(huffdic_encode::choose_huffdic(text, 1000, keep));
    EXPECT_TRUE(keep.str().starts_with("huffdic would be ")) << keep.str();

    std::ostringstream small;
    // One byte short of 64 KiB is turned down without any status text. The huge size to beat shows
    // that the text's length decides this, not the comparison.
    EXPECT_FALSE(huffdic_encode::choose_huffdic(text.substr(0, 65535), 1 << 30, small));
    EXPECT_EQ(small.str(), "");
}

TEST(HuffCdicDecoder, ParseErrorsHaveTheirTexts) {
    const std::string huff = huffdic_encode::huff_record(flat_code());
    std::vector<std::pair<std::string, bool>> phrases;
    for (int i = 0; i < 256; ++i) phrases.emplace_back(std::string(1, static_cast<char>(i)), true);
    const std::string cdic = cdic_of(phrases);
    // Offset 24 is entry 0 of the 256-entry table, the one used for codes starting with byte 0x00.
    // The low bits of an entry give the code length and 0x80 marks it terminal.
    auto with_cache_entry = [&](std::uint32_t entry) {
        std::string h = huff;
        mobi::bytes::set_u32(h, 24, entry);
        return h;
    };
    auto with_bits = [&](std::uint32_t bits) {
        std::string c = cdic;
        // The index bit count is the last header field, after the magic, the header length and the
        // total.
        mobi::bytes::set_u32(c, 12, bits);
        return c;
    };
    struct Case {
        const char* name;
        std::vector<std::string> records;
        std::uint32_t count;
        std::string expected;  // "ok" or the error text
    };
    // Cut records fail on the first range that doesn't fit: 24 + 1024 = 1048 is over 1000, 1048 +
    // 256 = 1304 is over 1200, and 16 + 2 * 256 = 528 is over 100. With 23 bytes the magic
    // matches, but the header is one byte short, so both quoted names are the same. An open entry
    // of length 8 is refused, while length 9 passes because longer codes are resolved through the
    // length table. Bytes that are not UTF-8 are shown as the replacement character.
    const std::vector<Case> cases = {
        {"one record", {huff, cdic}, 1, "huffdic tables missing: header points at record 0 for 1 record(s), file has 2"},
        {"past the end", {huff, cdic}, 3, "huffdic tables missing: header points at record 0 for 3 record(s), file has 2"},
        {"short HUFF", {huff.substr(0, 23), cdic}, 2, "record 0 should start with \"HUFF\" but starts with \"HUFF\""},
        {"CDIC magic", {huff, "CDIX" + cdic.substr(4)}, 2, "record 1 should start with \"CDIC\" but starts with \"CDIX\""},
        {"magic quoted", {"\x01\xFFH\n" + huff.substr(4), cdic}, 2,
         "record 0 should start with \"HUFF\" but starts with \"\\u{1}\xEF\xBF\xBDH\\n\""},
        {"cache table cut", {huff.substr(0, 1000), cdic}, 2,
         "HUFF record truncated: 256-entry table at offset 24 needs 1024 bytes, record is 1000"},
        {"length table cut", {huff.substr(0, 1200), cdic}, 2,
         "HUFF record truncated: code-length table at offset 1048 needs 256 bytes, record is 1200"},
        {"length 0", {with_cache_entry(0x80), cdic}, 2, "huffdic code tables are invalid: entry 0 has code length 0"},
        {"length 8 open", {with_cache_entry(8), cdic}, 2,
         "huffdic code tables are invalid: entry 0 has code length 8 but is not marked terminal"},
        {"length 9 open", {with_cache_entry(9), cdic}, 2, "ok"},
        {"17 bits", {huff, with_bits(17)}, 2, "huffdic code tables are invalid: CDIC record 1 declares 17 index bits"},
        {"16 bits", {huff, with_bits(16)}, 2, "ok"},
        {"offsets cut", {huff, cdic.substr(0, 100)}, 2,
         "CDIC record truncated: offset table for 256 phrases needs 528 bytes, record is 100"},
        {"phrase cut", {huff, cdic.substr(0, cdic.size() - 1)}, 2,
         "CDIC record truncated: phrase 255 runs to offset " + std::to_string(cdic.size()) + ", record is " +
             std::to_string(cdic.size() - 1)},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> views(c.records.begin(), c.records.end());
        auto tables = huffcdic::parse_huff_cdic(views, 0, 0, c.count);
        EXPECT_EQ(tables ? std::string("ok") : huffcdic::format_error(tables.error()), c.expected) << c.name;
    }
}

TEST(HuffCdicDecoder, ExtraCdicRecordAfterTheTotalAddsNothingButIsChecked) {
    const std::string huff = huffdic_encode::huff_record(flat_code());
    std::vector<std::pair<std::string, bool>> phrases;
    for (int i = 0; i < 256; ++i) phrases.emplace_back(std::string(1, static_cast<char>(i)), true);
    const std::string first = cdic_of(phrases);
    // Declares the same total of 256, which the first record has already filled, so "zz" has no
    // place left.
    const std::string extra = cdic_of({{"zz", true}}, 8, 256);
    std::vector<std::string_view> views{huff, first, extra};
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, 3);
    ASSERT_TRUE(tables);
    EXPECT_EQ(tables->phrases.size(), 256u);
    // Only the magic changes, which shows that a record with nothing to add is still validated.
    const std::string bad = "CDIX" + extra.substr(4);
    std::vector<std::string_view> bad_views{huff, first, bad};
    EXPECT_FALSE(huffcdic::parse_huff_cdic(bad_views, 0, 0, 3));
}

TEST(HuffCdicDecoder, DecodingErrorsAndCompressedPhrases) {
    const std::string huff = huffdic_encode::huff_record(flat_code());
    auto decode = [&](const std::vector<std::pair<std::string, bool>>& phrases, const std::string& record) {
        const std::string cdic = cdic_of(phrases);
        std::vector<std::string_view> views{huff, cdic};
        auto tables = huffcdic::parse_huff_cdic(views, 0, 0, 2);
        EXPECT_TRUE(tables);
        auto first = huffcdic::decode_record(*tables, record);
        // A second decode with the same tables gives the same answer (expansions cached or undone).
        auto second = huffcdic::decode_record(*tables, record);
        EXPECT_EQ(error_text(first), error_text(second));
        if (first && second) EXPECT_EQ(*first, *second);
        // The equals sign keeps decoded text apart from error text, so an empty result reads "="
        // and can't be mistaken for a failure.
        return error_text(first) == "ok" ? "=" + *first : error_text(first);
    };
    std::vector<std::pair<std::string, bool>> letters;
    for (int i = 0; i < 10; ++i) letters.emplace_back(std::string(1, static_cast<char>('a' + i)), true);
    EXPECT_EQ(decode(letters, byte_of_phrase(0) + byte_of_phrase(9)), "=aj");
    EXPECT_EQ(decode(letters, ""), "=");
    // flat_code accepts all 256 byte values, so a byte can name a phrase beyond the ten present.
    // The valid numbers are 0 to 9.
    EXPECT_EQ(decode(letters, byte_of_phrase(10)), "code resolved to phrase 10 but the dictionary holds 10");

    auto self = letters;
    // Phrase 0 is compressed and holds the codes for phrases 1 and 0, so expanding it needs phrase
    // 0 again.
    self[0] = {byte_of_phrase(1) + byte_of_phrase(0), false};
    EXPECT_EQ(decode(self, byte_of_phrase(0)), "compressed phrase 0 expands to itself");

    auto nested = [&](int levels) {
        std::vector<std::pair<std::string, bool>> p;
        // Phrase i expands to phrase i + 1 followed by phrase 20, a literal dash, so each level
        // adds one dash behind the "x". Padding to 21 entries makes phrase 20 exist, which holds
        // for fewer than 20 levels. Eight levels give eight dashes; with nine, phrase 8 is
        // compressed too and goes over the limit.
        for (int i = 0; i < levels; ++i) p.emplace_back(byte_of_phrase(i + 1) + byte_of_phrase(20), false);
        p.emplace_back("x", true);
        while (p.size() < 21) p.emplace_back("-", true);
        return decode(p, byte_of_phrase(0));
    };
    EXPECT_EQ(nested(8), "=x--------");
    EXPECT_EQ(nested(9), "huffdic code tables are invalid: phrase 8 nests more than 8 levels deep");

    // The longest literal the 15-bit length allows. 512 copies make 16776704 bytes, still under
    // the limit, and the 513th goes over it, so the 600 codes are enough.
    std::vector<std::pair<std::string, bool>> big{{std::string(32767, 'w'), true}};
    EXPECT_EQ(decode(big, std::string(600, static_cast<char>(0xFF))), "decompressed output exceeded 16777216 bytes");
}

TEST(HuffCdicDecoder, CodesLongerThanTheTablesAreErrors) {
    HuffEncoding enc = flat_code();
    std::string huff = huffdic_encode::huff_record(enc);
    // Entry 0x00 claims length 9, not terminal, and the tables hold no length that fits.
    mobi::bytes::set_u32(huff, 24, 9);
    // The length table has 8 bytes per code length, minimum first, starting at 1048 with length 1;
    // length 9 is at 1112. A minimum of all ones is above any prefix of a zero code, so the search
    // passes 32 bits without a match.
    for (int l = 9; l <= 32; ++l) mobi::bytes::set_u32(huff, 1048 + 8 * (l - 1), 0xFFFFFFFF);
    std::vector<std::pair<std::string, bool>> phrases{{"a", true}};
    const std::string cdic = cdic_of(phrases);
    std::vector<std::string_view> views{huff, cdic};
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, 2);
    // Parsing accepts these tables; the fault appears only when a code runs into it.
    ASSERT_TRUE(tables);
    EXPECT_EQ(error_text(huffcdic::decode_record(*tables, std::string(4, '\0'))),
              "huffdic code tables are invalid: code 0x00000000 is longer than 32 bits");
}

TEST(HuffCdicDecoder, TrailingEntriesAreStripped) {
    struct Case {
        std::string record;
        // Bit 0 means the low two bits of the last byte, plus one, are the bytes to drop: 0x01
        // drops 2 and 0x02 drops 3. Bit 1 means an entry whose last byte gives its full size, that
        // byte included: 0x83 drops 3.
        std::uint32_t flags;
        // With both bits set the sized entry goes first: 0x82 drops two bytes, then the "X" (0x58,
        // low bits 0) drops itself, leaving "abcd". A size larger than the record, such as 5 in a
        // record of 3 bytes, leaves nothing.
        std::string kept;
    } cases[] = {
        {std::string("abcd\x00", 5), 1, "abcd"},
        {"abcd\x01", 1, "abc"},
        {"abc\x02", 1, "a"},
        {std::string("abcdef\x83", 7), 2, "abcd"},
        {"abcdX\x01\x82", 3, "abcd"},
        {"ab\x85", 2, ""},
        {"abcd", 0, "abcd"},
    };
    for (const auto& c : cases) EXPECT_EQ(huffcdic::strip_trailing_entries(c.record, c.flags), c.kept) << c.record;
}

TEST(HuffCdicDecoder, DumpLines) {
    // A file of: record 0 ("DH" header), one text record, the HUFF record and the CDIC record.
    const std::string huff = huffdic_encode::huff_record(flat_code());
    std::vector<std::pair<std::string, bool>> phrases{{"hello ", true}, {"world", true}};
    const std::string cdic = cdic_of(phrases);
    std::string r0(244, '\0');
    r0[0] = 'D';
    r0[1] = 'H';
    // Header fields the dump relies on: one text record at offset 8, the HUFF record's index at
    // 112, and at 116 the count of HUFF and CDIC records together.
    mobi::bytes::set_u16(r0, 8, 1);
    mobi::bytes::set_u32(r0, 112, 2);
    mobi::bytes::set_u32(r0, 116, 2);
    // Expands to "hello world" and "hello ", 6 + 5 + 6 = 17 bytes, the text_bytes value expected
    // below.
    const std::string text = byte_of_phrase(0) + byte_of_phrase(1) + byte_of_phrase(0);
    std::string data;
    std::vector<std::uint32_t> offsets;
    // The order fixes the record numbers, and HUFF must land at index 2 to match the header. Only
    // start offsets are stored; the last record runs to the end of the data.
    for (const std::string* r : std::initializer_list<const std::string*>{&r0, &text, &huff, &cdic}) {
        offsets.push_back(static_cast<std::uint32_t>(data.size()));
        data += *r;
    }
    std::string out;
    huffcdic::dump_huff_cdic(out, "section0", data, offsets, 0);
    EXPECT_EQ(out,
              "section0.huffdic.huff_record = 2\nsection0.huffdic.cdic_records = 1\nsection0.huffdic.phrases = 2\n"
              "section0.huffdic.text_bytes = 17\n");

    std::string bad_text = data;
    // Changes just the first code of the text record, so the tables still parse and the error
    // names text record 1.
    bad_text[offsets[1]] = static_cast<char>(255 - 7);
    out.clear();
    huffcdic::dump_huff_cdic(out, "section0", bad_text, offsets, 0);
    EXPECT_TRUE(out.ends_with(
        "section0.huffdic.error = \"text record 1: code resolved to phrase 7 but the dictionary holds 2\"\n"))
        << out;

    std::string palmdoc = data;
    // Replaces "DH" with compression type 2. The HUFF and CDIC records are still there, but the
    // dump must go by the type and print nothing.
    palmdoc[0] = '\0';
    palmdoc[1] = '\x02';
    out.clear();
    huffcdic::dump_huff_cdic(out, "section0", palmdoc, offsets, 0);
    EXPECT_EQ(out, "");
}

TEST(HuffCdicDecoder, RandomBytesNeverCrash) {
    const std::string text = dictionary_text(80000);
    const auto chunks = chunks_of(text);
    auto enc = huffdic_encode::encode_huff_cdic(chunks, text.size());
    ASSERT_TRUE(enc);
    const Dictionary dict = records_of(*enc);
    const auto views = dict.views();
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, static_cast<std::uint32_t>(views.size()));
    ASSERT_TRUE(tables);
    // A fixed seed repeats the same inputs on each run, so a crash can be reproduced. Results are
    // discarded: the test passes if nothing crashes.
    std::mt19937 rng(5);
    for (int i = 0; i < 2000; ++i) {
        std::string junk(rng() % 300, '\0');
        for (auto& c : junk) c = static_cast<char>(rng());
        (void)huffcdic::decode_record(*tables, junk);
        // Damaged tables too.
        std::string huff = dict.huff;
        for (int k = 0; k < 4; ++k) huff[rng() % huff.size()] = static_cast<char>(rng());
        // Only the first CDIC record is passed, hence the count of 2. Damage may hit the magic or
        // a table, so the parse can fail and decoding is then skipped.
        std::vector<std::string_view> damaged{huff, dict.cdic[0]};
        if (auto t = huffcdic::parse_huff_cdic(damaged, 0, 0, 2)) (void)huffcdic::decode_record(*t, junk);
    }
}
