/*
 * Tests the dictionary lookup command against small MOBI files assembled byte by byte in memory.
 * Helper functions encode labels and text positions into INDX records, join them behind a record 0
 * and wrap the result as a PalmDB file. Most tests then pass that string and a query through
 * lookup_command and print_report, and compare the exit status and the text of both streams. One
 * test instead runs the built program on a file on disk, and another calls the inflection rule
 * function directly. Header fields must agree with the record order and the offsets in the built
 * string, because the expected messages quote record numbers, label counts and positions.
 */
#include "mobi/huffdic_encode.hpp"
#include "lookup/lookup.hpp"
#include "lookup/inflections.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/ordt.hpp"
#include "palmdb_builder.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

// POSIX leaves it to the program to declare this variable. It is handed to posix_spawn so that the
// child runs with the environment of the test.
extern char** environ;

using namespace flintmoor;
using mobi::bytes::put_u16;
using mobi::bytes::put_u32;
using mobi::bytes::set_u16;
using mobi::bytes::set_u32;
namespace pb = palmdb_builder;

namespace {

// One headword as a test states it: the label in UTF-16 units, and the text position a hit must
// report. Positions are free values here and need not follow the label order.
struct Label {
    std::u16string text;
    std::uint32_t position;
};

// Lays out a 78-byte header, an 8-byte list entry for each record, two zero bytes and then the
// record bodies. The list is written before any body, so the offsets are worked out from the sizes
// alone.
std::string palmdb(const std::vector<std::string>& records) {
    std::string out(78, '\0');
    out.replace(60, 8, "BOOKMOBI");
    set_u16(out, 76, static_cast<std::uint16_t>(records.size()));
    // The first body begins after the whole list and its two padding bytes. With two records that
    // is 78 + 16 + 2 = 96, and the second offset is 96 plus the size of the first record.
    std::size_t at = 78 + 8 * records.size() + 2;
    for (std::size_t i = 0; i < records.size(); ++i) {
        put_u32(out, static_cast<std::uint32_t>(at));
        put_u32(out, static_cast<std::uint32_t>(2 * i));
        at += records[i].size();
    }
    out += std::string(2, '\0');
    for (const auto& r : records) out += r;
    return out;
}

// Builds record 0 with just three fields set and the rest zero. The language goes into a single
// byte, the low one of a big-endian word at 96, so codes up to 255 fit.
std::string record0(std::uint16_t compression, std::uint32_t orth_index, std::uint8_t language) {
    std::string r(244, '\0');
    set_u16(r, 0, compression);
    set_u32(r, 40, orth_index);
    r[99] = static_cast<char>(language);
    return r;
}

// An orthographic index header: UTF-16 labels (no ORDT), one control byte.
std::string indx_header(std::uint32_t data_records, std::uint32_t entries) {
    std::string r(199, '\0');
    r.replace(0, 4, "INDX");
    // The stored header length is 199, which is where the TAGX section appended below begins. The
    // seven bytes of "default" fill 192 to 198, so the two must change together.
    set_u32(r, 4, 199);
    set_u32(r, 24, data_records);
    set_u32(r, 28, 65002);
    set_u32(r, 36, entries);
    r.replace(192, 7, "default");
    r += "TAGX";
    // The TAGX length counts the whole section: four bytes of tag, four of length, four for the
    // control byte count and one four-byte row, 16 in all.
    put_u32(r, 16);
    put_u32(r, 1);
    put_u32(r, 0);
    return r;
}

// A Windows-1252 index header: byte labels, an optional legacy ORDT map (256 bytes) and LIGT ligatures
// (ligature byte, first byte, second byte).
std::string cp1252_header(std::uint32_t data_records, std::uint32_t entries, const std::string& map,
                          const std::vector<std::array<unsigned char, 3>>& ligatures) {
    // Starts from the UTF-16 header and overwrites its encoding. The optional sections go behind
    // the TAGX, so the first one present begins at 199 + 16 = 215.
    std::string r = indx_header(data_records, entries);
    set_u32(r, 28, 1252);
    if (!ligatures.empty()) {
        // The offset must be read from the size before the section tag is appended, so that it
        // points at "LIGT" itself. The same order holds for "ORDT" below. With no ligatures or an
        // empty map, the matching offset stays zero.
        set_u32(r, 44, static_cast<std::uint32_t>(r.size()));
        set_u32(r, 48, static_cast<std::uint32_t>(ligatures.size()));
        r += "LIGT";
        for (const auto& l : ligatures)
            r += std::string{static_cast<char>(l[0]), '\0', static_cast<char>(l[1]), static_cast<char>(l[2])};
    }
    if (!map.empty()) {
        set_u32(r, 40, static_cast<std::uint32_t>(r.size()));
        r += "ORDT" + map;
    }
    return r;
}

// An index data record of byte labels with their text positions.
std::string indx_data_bytes(const std::vector<std::pair<std::string, std::uint32_t>>& labels) {
    // Entries start right after a 28-byte header. Each is a length byte, the label, a control byte
    // and the position. The length byte limits a label to 255 bytes, which is 127 units when the
    // label is UTF-16, and the 16-bit offsets limit how large the record can grow.
    std::string r(28, '\0');
    r.replace(0, 4, "INDX");
    std::vector<std::uint16_t> offsets;
    for (const auto& [bytes, position] : labels) {
        offsets.push_back(static_cast<std::uint16_t>(r.size()));
        r.push_back(static_cast<char>(bytes.size()));
        r += bytes;
        r.push_back('\x01');  // control byte
        std::string pos;
        std::uint32_t v = position;
        // The position is written with seven bits to a byte, most significant group first, and the
        // high bit marks the last byte. For 300 the low seven bits give 0xAC and the rest gives 2,
        // so the bytes are 02 AC. Zero still yields one byte, 0x80.
        pos.insert(pos.begin(), static_cast<char>((v & 0x7F) | 0x80));
        for (v >>= 7; v; v >>= 7) pos.insert(pos.begin(), static_cast<char>(v & 0x7F));
        r += pos;
    }
    // The IDXT offset is taken once the entries are complete and before the tag is appended. The
    // 16-bit entry offsets that follow the tag are counted from the start of the record.
    set_u32(r, 20, static_cast<std::uint32_t>(r.size()));
    set_u32(r, 24, static_cast<std::uint32_t>(labels.size()));
    r += "IDXT";
    for (auto o : offsets) put_u16(r, o);
    return r;
}

// An index data record of UTF-16 labels.
std::string indx_data(const std::vector<Label>& labels) {
    // Turns each label into two bytes per UTF-16 unit and leaves the entry layout to
    // indx_data_bytes, so the length byte counts bytes and not characters: "run" is stored with
    // length 6. Labels keep the order given, which lets a test store them unsorted.
    std::vector<std::pair<std::string, std::uint32_t>> bytes;
    for (const auto& l : labels) {
        std::string b;
        for (char16_t u : l.text) put_u16(b, u);
        bytes.emplace_back(std::move(b), l.position);
    }
    return indx_data_bytes(bytes);
}

// A dictionary file: record 0, one text record, the index header at record 2, its data records.
std::string dictionary(std::uint8_t language, const std::vector<std::vector<Label>>& data_records,
                       std::uint32_t named = 2, std::uint16_t compression = 2) {
    // The total over all data records goes into the index header, and the report quotes it: the
    // two records of kEnglish give the "6 headwords" in the expected messages.
    std::size_t entries = 0;
    for (const auto& d : data_records) entries += d.size();
    // The named argument changes only what record 0 says. The index header is still placed at
    // record 2 and its data from record 3 on, so passing 5 or 0xFFFFFFFF makes a file whose header
    // and contents disagree.
    std::vector<std::string> records{record0(compression, named, language), "text"};
    records.push_back(indx_header(static_cast<std::uint32_t>(data_records.size()), static_cast<std::uint32_t>(entries)));
    for (const auto& d : data_records) records.push_back(indx_data(d));
    return palmdb(records);
}

struct Printed {
    int status;
    std::string out;
    std::string err;
};

// Takes the same two steps for a query that the expected messages depend on: search first, then
// print with the fixed name "dict.mobi". Both streams are captured separately, since verdicts are
// expected on one and notes, warnings and errors on the other.
Printed run(const std::string& data, std::string_view word) {
    const auto report = lookup::lookup_command(data, word);
    std::ostringstream out, err;
    const int status = lookup::print_report(report, word, "dict.mobi", out, err);
    return {status, out.str(), err.str()};
}

// Six labels in search order, running on from the first data record into the second, so finding
// "run" or "zebra" needs the right record as well as the right label. "ran" and "run" share
// position 400, so that number alone does not tell which of them matched.
const std::vector<std::vector<Label>> kEnglish = {
    {{u"apple", 100}, {u"banana", 200}, {u"cherry", 300}},
    {{u"ran", 400}, {u"run", 400}, {u"zebra", 500}},
};

}  // namespace

TEST(LookupCommand, VerdictsAndNotes) {
    // Both streams are given in full for each case, and an empty string means that nothing may be
    // printed there. An added, lost or reworded note therefore fails the case.
    struct Case {
        const char* name;
        std::string file;
        std::string word;
        int status;
        std::string out;
        std::string err;
    };
    // The two cases with a wrong or absent record number keep a sound index at record 2. "apple"
    // is in it, so the report adds what the word would open if the header were fixed; "kiwi" is
    // not, so that second note must be absent. The HUFF/CDIC case resolves although its file has
    // no tables, because the index is searched without decompressing the text.
    const std::vector<Case> cases = {
        {"exact headword", dictionary(9, kEnglish), "apple", 0,
         "\"apple\" resolves (exact headword/alias) at text position 100\n", ""},
        {"in the second record", dictionary(9, kEnglish), "run", 0,
         "\"run\" resolves (exact headword/alias) at text position 400\n", ""},
        {"another case", dictionary(9, kEnglish), "Zebra", 0, "\"Zebra\" resolves via \"zebra\" at text position 500\n",
         ""},
        {"punctuation trimmed", dictionary(9, kEnglish), "cherry,", 0,
         "\"cherry,\" resolves via \"cherry\" at text position 300\n",
         "note: the Kindle looks up \"cherry,\" as \"cherry\", formatted for a book in the dictionary's language "
         "(\"en\").\n"},
        {"French elision", dictionary(12, {{{u"arbre", 10}, {u"maison", 20}}}), "l'arbre", 0,
         "\"l'arbre\" resolves via \"arbre\" at text position 10\n",
         "note: the Kindle looks up \"l'arbre\" as \"arbre\", formatted for a book in the dictionary's language "
         "(\"fr\").\n"},
        {"Russian lower-casing", dictionary(25, {{{u"дом", 7}, {u"кот", 8}}}), "Дом", 0,
         "\"Дом\" resolves via \"дом\" at text position 7\n",
         "note: in a Russian dictionary a Paperwhite lowercases the word it looks up, so it searches for \"дом\".\n"},
        {"missing word", dictionary(9, kEnglish), "durian", 1,
         "\"durian\" does not resolve in dict.mobi: the orth index at record 2 holds 6 headwords and the search finds "
         "none of them.\n",
         "note: the first headwords it read are \"apple\", \"banana\", \"cherry\", \"ran\", \"run\". If those are not "
         "words, the label bytes were decoded wrong and no query could match.\n"
         "note: the search for \"durian\" ended among \"banana\", \"cherry\", \"ran\", \"run\".\n"},
        {"formats to nothing", dictionary(9, kEnglish), "...", 1,
         "\"...\" does not resolve in dict.mobi: the Kindle formats it to nothing, so it looks nothing up in the 6 "
         "headwords of the orth index at record 2.\n",
         "note: the Kindle formats \"...\" to nothing for a book in the dictionary's language (\"en\"), and looks "
         "nothing up.\n"},
        {"header names the wrong record", dictionary(9, kEnglish, 5), "apple", 1,
         "\"apple\" does not resolve in dict.mobi: the MOBI header does not name the orth index at record 2, so a "
         "Kindle finds no dictionary index to search.\n",
         "note: the MOBI header names record 5 for the dictionary index, but the orth index is at record 2. A Kindle "
         "reads only the record the header names, so it opens nothing in this file.\n"
         "note: with the header fixed, \"apple\" would open \"apple\" at text position 100.\n"},
        {"header names no record", dictionary(9, kEnglish, 0xFFFFFFFF), "kiwi", 1,
         "\"kiwi\" does not resolve in dict.mobi: the MOBI header does not name the orth index at record 2, so a "
         "Kindle finds no dictionary index to search.\n",
         "note: the MOBI header names no record for the dictionary index, but the orth index is at record 2. A Kindle "
         "reads only the record the header names, so it opens nothing in this file.\n"},
        {"book without index", palmdb({record0(2, 0xFFFFFFFF, 9), "text"}), "apple", 1,
         "\"apple\" does not resolve in dict.mobi: the file has no dictionary index, so nothing can. It is a book rather "
         "than a dictionary, or its orth INDX is unreadable.\n",
         ""},
        {"not a MOBI", "just some text", "apple", 1, "",
         "error: dict.mobi is not a MOBI/AZW3 file (no readable PalmDB record list)\n"},
        {"HUFF/CDIC without tables", dictionary(9, kEnglish, 2, 17480), "apple", 0,
         "\"apple\" resolves (exact headword/alias) at text position 100\n",
         "note: HUFF/CDIC dictionary compression is supported. `lookup` searches the separate, uncompressed "
         "orthographic index at record 2; it does not decompress definition text.\n"},
    };
    for (const auto& c : cases) {
        const Printed p = run(c.file, c.word);
        EXPECT_EQ(p.status, c.status) << c.name;
        EXPECT_EQ(p.out, c.out) << c.name;
        EXPECT_EQ(p.err, c.err) << c.name;
    }
}

// A label that is present but stored out of place must be told apart from a missing one. Of the
// three adjacent pairs only "cherry", "apple" is out of order, which gives the count of 1. Only
// this note is searched for, since other notes may surround it.
TEST(LookupCommand, OutOfOrderIndexHidesALabel) {
    // "apple" stored after "cherry": the search for it ends elsewhere.
    const auto file = dictionary(9, {{{u"banana", 1}, {u"cherry", 2}, {u"apple", 3}, {u"date", 4}}});
    const Printed p = run(file, "apple");
    EXPECT_EQ(p.status, 1);
    EXPECT_NE(p.err.find("note: the index holds 1 label, \"apple\", which the Kindle weighs the same as \"apple\", but "
                         "the index is not stored in the order its search follows (1 adjacent pair of labels is out of "
                         "order), so the search cannot reach it.\n"),
              std::string::npos)
        << p.err;
}

// "Polish" and "polish" share one search key, so the index search returns both. The result must be
// the label that matches the query's case, at position 2; taking the first of the run would give
// 1.
TEST(LookupCommand, RunOfSeveralLabelsPicksByTheCollator) {
    const auto file = dictionary(9, {{{u"Polish", 1}, {u"polish", 2}, {u"zoo", 3}}});
    Printed p = run(file, "polish");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "\"polish\" resolves (exact headword/alias) at text position 2\n");
    EXPECT_EQ(p.err, "note: the index search returned 2 labels: \"Polish\", \"polish\".\n");
}

TEST(LookupCommand, HuffCdicTablesThatDoNotParseAddAWarning) {
    std::vector<std::string> records{record0(17480, 2, 9), "text"};
    // These fields announce two tables starting at record 4. The pushes below must keep that
    // numbering: index header at 2, its data at 3, then the bad record at 4 and "CDIC" at 5. The
    // warning quotes the first four bytes of record 4, hence "NOTH". The lookup still succeeds, as
    // the labels are not compressed.
    set_u32(records[0], 112, 4);
    set_u32(records[0], 116, 2);
    records.push_back(indx_header(1, 1));
    records.push_back(indx_data({{u"apple", 9}}));
    records.push_back("NOTHUFF");
    records.push_back("CDIC");
    const Printed p = run(palmdb(records), "apple");
    EXPECT_EQ(p.status, 0);
    EXPECT_NE(p.err.find("warning: the HUFF/CDIC text model could not be read: record 4 should start with \"HUFF\" but "
                         "starts with \"NOTH\". The lookup result below"),
              std::string::npos)
        << p.err;
}

// Covers what the in-memory tests bypass: argument handling, reading from disk and the exit status
// of the process. A path that does not exist must give 1, the same status as a word that does not
// resolve.
TEST(LookupCommand, ProgramReadsTheFileAndExits) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir / "d.mobi", dictionary(9, kEnglish));
    const std::string exe = testsupport::builtProgram("flintmoor");
    auto status_of = [&](const std::string& file, const std::string& word) {
        std::vector<std::string> args{exe, "lookup", file, word};
        // posix_spawn wants an array of mutable char pointers that ends with a null one. The
        // pointers refer into args, so args must stay alive and unchanged until the spawn has
        // returned.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Sends the child's standard output and error to /dev/null, so that its messages do not
        // mix with the test log. Only the exit status is of interest here.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        const int spawned = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Returns -1 when no child was started, and likewise when a child ended other than by
        // exiting. Real exit codes lie in 0 to 255, so -1 cannot be mistaken for one.
        if (spawned != 0) return -1;
        int raw = 0;
        waitpid(pid, &raw, 0);
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    EXPECT_EQ(status_of((dir / "d.mobi").string(), "apple"), 0);
    EXPECT_EQ(status_of((dir / "d.mobi").string(), "durian"), 1);
    EXPECT_EQ(status_of((dir / "missing.mobi").string(), "apple"), 1);
}

TEST(LookupCommand, WindowsCodePageIndexes) {
    // Byte-coded labels: the query becomes Windows-1252 bytes (U+2011 as "-", characters the code page lacks as
    // a space), ligature bytes split through LIGT, then the legacy ORDT map applies and zeros drop out.
    std::string identity(256, '\0');
    // An identity map gives each byte its own value as weight. The folding map is a copy with two
    // entries changed, so any difference in results comes from those two.
    for (int b = 0; b < 256; ++b) identity[b] = static_cast<char>(b);
    std::string folding = identity;
    folding[0xE9] = 'e';   // é weighs as e
    folding['-'] = '\0';   // hyphens are ignored
    // Builds a one-record dictionary in language 9 with byte labels. The index header sits at
    // record 2, as record0(2, 2, 9) names it, and the entry count follows from the labels.
    auto file = [](const std::string& map, const std::vector<std::array<unsigned char, 3>>& ligatures,
                   const std::vector<std::pair<std::string, std::uint32_t>>& labels) {
        const auto count = static_cast<std::uint32_t>(labels.size());
        return palmdb({record0(2, 2, 9), "text", cp1252_header(1, count, map, ligatures), indx_data_bytes(labels)});
    };
    // An empty map and an empty ligature list leave out both sections, so labels must be listed in
    // plain byte order: 0x8A, the code page's "Š", comes after all the ASCII letters.
    const auto plain = file("", {}, {{"a b", 1}, {"caf\xE9", 2}, {"coeur", 3}, {"e-mail", 4}, {"\x8Akoda", 5}});
    // The ligature row splits byte 0x9C, "œ", into "o" and "e". The query "cœur" thus becomes
    // "coeur" and meets label 3, while the same query fails against the plain file, which has no
    // such row.
    const auto ligatures = file(identity, {{0x9C, 'o', 'e'}}, {{"a b", 1}, {"caf\xE9", 2}, {"coeur", 3}});
    // Labels are weighed through the map just as the query is. The stored "café" has the key
    // "cafe", and the query "e-mail" loses its hyphen and meets "email".
    const auto folded = file(folding, {}, {{"caf\xE9", 7}, {"email", 8}});
    // The file member is a reference, so several cases share one built file without copying it.
    // The three strings above must therefore outlive this table.
    const struct {
        const char* name;
        const std::string& file;
        std::string word;
        int status;
        std::string out;
    } cases[] = {
        {"code page letter", plain, "café", 0, "\"café\" resolves (exact headword/alias) at text position 2\n"},
        {"a letter of 0x80 to 0x9F", plain, "Škoda", 0,
         "\"Škoda\" resolves (exact headword/alias) at text position 5\n"},
        {"non-breaking hyphen", plain, "e\u2011mail", 0,
         "\"e\u2011mail\" resolves via \"e-mail\" at text position 4\n"},
        {"outside the code page", plain, "a\u0436b", 0, "\"a\u0436b\" resolves via \"a b\" at text position 1\n"},
        {"no ligature table", plain, "cœur", 1, ""},
        {"ligature split", ligatures, "cœur", 0, "\"cœur\" resolves via \"coeur\" at text position 3\n"},
        {"map folds the accent", folded, "cafe", 0, "\"cafe\" resolves via \"café\" at text position 7\n"},
        {"map drops the hyphen", folded, "e-mail", 0, "\"e-mail\" resolves via \"email\" at text position 8\n"},
    };
    for (const auto& c : cases) {
        const Printed p = run(c.file, c.word);
        EXPECT_EQ(p.status, c.status) << c.name << "\n" << p.err;
        // The empty text in the case that does not resolve is a placeholder and not an
        // expectation, so output is compared only when the word resolves.
        if (c.status == 0) {
            EXPECT_EQ(p.out, c.out) << c.name;
        }
    }
}

// "か" calls for the unit U+3095 and "き" for U+3096. In "かんー" the mark looks past "ん", which has no
// vowel, back to "か". In "んー" there is no vowel to take, so the mark stays U+30FC and matches the
// fourth label as typed.
TEST(LookupCommand, KanaLongVowelMarkAndHangulJamo) {
    // Unit-coded query keys: a prolonged sound mark after a kana takes that kana's vowel unit.
    const auto japanese = dictionary(17, {{{u"か\u3095", 1}, {u"かん\u3095", 2}, {u"き\u3096", 3}, {u"ん\u30FC", 4}}});
    const struct {
        const char* name;
        std::string word;
        int status;
        std::string out;
    } kana[] = {
        {"after ka", "かー", 0, "\"かー\" resolves via \"か\u3095\" at text position 1\n"},
        {"vowel of the kana before n", "かんー", 0, "\"かんー\" resolves via \"かん\u3095\" at text position 2\n"},
        {"after ki", "きー", 0, "\"きー\" resolves via \"き\u3096\" at text position 3\n"},
        {"katakana", "キー", 0, "\"キー\" resolves via \"き\u3096\" at text position 3\n"},
        {"no vowel kana before it", "んー", 0, "\"んー\" resolves (exact headword/alias) at text position 4\n"},
    };
    for (const auto& c : kana) {
        const Printed p = run(japanese, c.word);
        EXPECT_EQ(p.status, c.status) << c.name << "\n" << p.err;
        EXPECT_EQ(p.out, c.out) << c.name << "\n" << p.err;
    }

    // Labels with weighed jamo are counted, singular and plural.
    const std::string jamo_note_one =
        "note: 1 label in this index contains Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E). A Kindle weighs "
        "these characters in a way this simulation does not model, so on a device that label, and labels stored near "
        "it, may open nothing whatever the result below says.\n";
    // Stored in key order: each unit's fold value.
    auto sorted = [](std::vector<Label> labels) {
        auto key = [](const Label& l) {
            std::vector<std::uint16_t> k;
            for (char16_t u : l.text)
                if (auto f = ordt::fold_unit(u)) k.push_back(f);
            return k;
        };
        std::stable_sort(labels.begin(), labels.end(), [&](const Label& a, const Label& b) { return key(a) < key(b); });
        return labels;
    };
    Printed p = run(dictionary(18, {sorted({{u"\u3131", 1}, {u"가", 2}})}), "가");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "\"가\" resolves (exact headword/alias) at text position 2\n");
    EXPECT_EQ(p.err, jamo_note_one);
    // Hangul syllables weigh nothing, so any syllable finds the syllable labels; jamo keep their weight.
    p = run(dictionary(18, {sorted({{u"\u1100\u1161", 1}, {u"\u3131", 2}, {u"가", 3}})}), "나");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "\"나\" resolves via \"가\" at text position 3\n");
    EXPECT_NE(p.err.find("note: 2 labels in this index contain Hangul jamo (U+1100 to U+11F9 or U+3131 to U+318E). A "
                         "Kindle weighs these characters in a way this simulation does not model, so on a device those "
                         "labels, and labels stored near them, may open nothing whatever the result below says.\n"),
              std::string::npos)
        << p.err;
}

TEST(LookupCommand, LongRunsUnreachedLabelsAndFinalSigma) {
    // 25 labels with one key: the note lists 20 of them.
    std::vector<Label> many;
    // Positions run from 10 to 34 over identical labels. The expected hit at 10 shows that the
    // first label of the run wins when nothing else tells them apart.
    for (std::uint32_t k = 0; k < 25; ++k) many.push_back({u"run", 10 + k});
    Printed p = run(dictionary(9, {many}), "run");
    EXPECT_EQ(p.status, 0);
    std::string twenty;
    // The separator goes before every name but the first, which matches the printed list. The
    // remaining 25 - 20 = 5 labels appear only as a number.
    for (int k = 0; k < 20; ++k) twenty += std::string(k ? ", " : "") + "\"run\"";
    EXPECT_EQ(p.err, "note: the index search returned 25 labels: " + twenty + " and 5 more.\n");
    EXPECT_EQ(p.out, "\"run\" resolves (exact headword/alias) at text position 10\n");

    // Two labels the search cannot reach, two adjacent pairs out of order, and the word still resolves.
    p = run(dictionary(9, {{{u"apple", 1}, {u"banana", 2}, {u"apple", 3}, {u"cherry", 4}, {u"apple", 5}}}), "apple");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "note: the index also holds 2 labels, \"apple\", \"apple\", which the Kindle weighs the same as "
                     "\"apple\", but the index is not stored in the order its search follows (2 adjacent pairs of "
                     "labels are out of order), so the search cannot reach them.\n");
    EXPECT_EQ(p.out, "\"apple\" resolves (exact headword/alias) at text position 3\n");

    // A Russian query is lowercased with the final form of sigma at the end of a word.
    p = run(dictionary(25, {{{u"οσος", 1}}}), "ΟΣΟΣ");
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.err, "note: in a Russian dictionary a Paperwhite lowercases the word it looks up, so it searches for "
                     "\"οσος\".\n");
    EXPECT_EQ(p.out, "\"ΟΣΟΣ\" resolves via \"οσος\" at text position 1\n");
}

namespace {

// Encodes a number in the same form as the positions in indx_data_bytes. For example, 130 becomes
// 01 82, and 41 fits in the single byte A9.
std::string forward_vwi(std::uint32_t v) {
    std::string out(1, static_cast<char>((v & 0x7F) | 0x80));
    for (v >>= 7; v; v >>= 7) out.insert(out.begin(), static_cast<char>(v & 0x7F));
    return out;
}

// Each row holds a tag number, the values per entry, the mask of the control byte bits that count
// it, and an end flag. The length includes the 12 bytes before the rows, so four rows give 28. One
// control byte is declared, so all masks have to fit in eight bits.
std::string tagx(const std::vector<std::array<std::uint8_t, 4>>& rows) {
    std::string r = "TAGX";
    put_u32(r, static_cast<std::uint32_t>(12 + 4 * rows.size()));
    put_u32(r, 1);
    for (const auto& row : rows) r += std::string(row.begin(), row.end());
    return r;
}

// An index data record (generation 1) holding encoded entries.
std::string data_record(const std::vector<std::string>& entries, std::uint32_t type = 0) {
    std::string r(192, '\0');
    r.replace(0, 4, "INDX");
    set_u32(r, 4, 192);
    set_u32(r, 8, type);
    set_u32(r, 12, 1);
    std::vector<std::uint16_t> offsets;
    for (const auto& e : entries) {
        offsets.push_back(static_cast<std::uint16_t>(r.size()));
        r += e;
    }
    while (r.size() % 4) r.push_back('\0');
    set_u32(r, 20, static_cast<std::uint32_t>(r.size()));
    set_u32(r, 24, static_cast<std::uint32_t>(entries.size()));
    r += "IDXT";
    for (auto o : offsets) put_u16(r, o);
    while (r.size() % 4) r.push_back('\0');
    return r;
}

// An index header record: its TAGX, the last label and entry count of its one data record.
std::string header_record(std::uint32_t header_length, std::uint32_t type, std::uint32_t encoding,
                          const std::string& tags, const std::string& last_label, std::uint32_t entries) {
    std::string r(header_length, '\0');
    r.replace(0, 4, "INDX");
    set_u32(r, 4, header_length);
    set_u32(r, 8, type);
    set_u32(r, 24, 1);
    set_u32(r, 28, encoding);
    set_u32(r, 32, 0xFFFFFFFF);
    set_u32(r, 36, entries);
    set_u32(r, 180, 192);
    // The name takes the seven bytes from 192 to 198, so it is written only for the longer header.
    // With a length of 192 the tags start there instead.
    if (header_length == 199) r.replace(192, 7, "default");
    r += tags;
    // The summary entry is a length byte, the last label and a 16-bit entry count. Its offset is
    // kept because the IDXT section, written after the padding, has to point back to it.
    const auto summary = static_cast<std::uint16_t>(r.size());
    r.push_back(static_cast<char>(last_label.size()));
    r += last_label;
    put_u16(r, static_cast<std::uint16_t>(entries));
    while (r.size() % 4) r.push_back('\0');
    set_u32(r, 20, static_cast<std::uint32_t>(r.size()));
    r += "IDXT";
    put_u16(r, summary);
    while (r.size() % 4) r.push_back('\0');
    return r;
}

// A dictionary as another tool writes one: the orth index holds headwords only, "być" names inflection group 0,
// and the inflection index after it gives the group's two rules, which make "jestem" and "jesteś" of it.
std::string inflected_dictionary() {
    const std::string first = "<idx:entry><b>być</b> to be.</idx:entry>", second = "<idx:entry><b>dom</b> house.</idx:entry>";
    const std::string text = "<html><body>" + first + second + "</body></html>";
    // Positions are byte offsets into the text. The first entry follows the 12 bytes of
    // "<html><body>", which is the position 12 the test expects, and the second starts 41 bytes
    // later at 53.
    const auto at = static_cast<std::uint32_t>(text.find(first)), at2 = static_cast<std::uint32_t>(text.find(second));
    auto utf16 = [](std::u16string_view s) {
        std::string b;
        for (char16_t u : s) put_u16(b, u);
        return b;
    };
    // The control byte holds the mask bits of the orth TAGX: 1 for the position, 2 for the length
    // and 4 for the group, so 7 with a group and 3 without. The group is optional and not a plain
    // number because 0 is a valid group, the one "być" uses.
    auto orth_entry = [&](std::u16string_view label, std::uint32_t pos, std::uint32_t len, std::optional<std::uint32_t> group) {
        const std::string l = utf16(label);
        return std::string(1, static_cast<char>(l.size())) + l + (group ? '\x07' : '\x03') + forward_vwi(pos) +
               forward_vwi(len) + (group ? forward_vwi(*group) : "");
    };
    // Rules: delete "być" at the end (its bytes from the last), then insert at the end (the bytes from the last).
    const std::string rule1 = "\x03\x87\xC4yb\x02metsej", rule2 = "\x03\x87\xC4yb\x02\x9B\xC5" "etsej";
    auto rule_entry = [](const std::string& rule) { return static_cast<char>(rule.size()) + rule + '\0'; };
    // The group: no label; tag 5 (two rule names) and tag 26 (two rules), counted by two-bit masks.
    const std::string group = std::string("\x00\x0A", 2) + forward_vwi(0) + forward_vwi(10) + forward_vwi(1) + forward_vwi(2);
    // Each name follows its length in the same number form: 0x89 is 9 with the end bit set. A
    // length byte and nine characters take 10 bytes, which is why the second name is at offset 10.
    std::string names = "\x89present1s\x89present2s";
    while (names.size() % 4) names.push_back('\0');

    pb::Record0 r;
    // Compression 1 stores the text as it is, so the offsets found in the string above hold for
    // the record too.
    r.compression = 1;
    r.header_length = 232;
    r.file_version = 6;
    std::string r0 = pb::record0(r);
    set_u32(r0, 4, static_cast<std::uint32_t>(text.size()));
    set_u32(r0, 40, 2);  // orth index
    set_u32(r0, 44, 4);  // inflection index
    set_u32(r0, 80, 2);  // first record after the text
    // The order fixes the record numbers written into record 0: text at 1, orth header at 2 with
    // its data at 3, inflection header at 4 with its data at 5, and the names at 6. Moving a
    // record means changing those fields and the "record 4" in the expected note.
    return pb::palmdb({r0, text,
                       header_record(199, 0, 65002, tagx({{1, 1, 1, 0}, {2, 1, 2, 0}, {42, 1, 4, 0}, {0, 0, 0, 1}}),
                                     utf16(u"dom"), 2),
                       data_record({orth_entry(u"być", at, static_cast<std::uint32_t>(first.size()), 0),
                                    orth_entry(u"dom", at2, static_cast<std::uint32_t>(second.size()), std::nullopt)}),
                       header_record(192, 2, 65001, tagx({{5, 1, 3, 0}, {26, 1, 12, 0}, {0, 0, 0, 1}}),
                                     std::string(), 3),
                       data_record({group, rule_entry(rule1), rule_entry(rule2)}, 2), names});
}

}  // namespace

// A form that only the inflection index holds resolves to its headword. The index is laid out as mobitool reads
// one: put into a dictionary of ours, it rebuilds the entry's <idx:iform> elements from it.
TEST(LookupCommand, InflectionIndexOfAnotherTool) {
    const std::string file = inflected_dictionary();
    for (const auto& [word, name] : std::vector<std::pair<std::string, std::string>>{{"jestem", "present1s"},
                                                                                      {"jesteś", "present2s"}}) {
        const Printed p = run(file, word);
        EXPECT_EQ(p.status, 0) << word << p.err;
        EXPECT_EQ(p.out, "\"" + word + "\" resolves via \"być\" at text position 12\n") << word;
        EXPECT_EQ(p.err, "note: \"" + word + "\" is an inflected form of \"być\" (\"" + name +
                             "\") in the inflection index at record 4.\n");
    }
    EXPECT_EQ(run(file, "być").out, "\"być\" resolves (exact headword/alias) at text position 12\n");
    // "jesteśmy" merely begins with a known form. Rules give whole words, so neither index matches
    // it and the status is 1.
    EXPECT_EQ(run(file, "jesteśmy").status, 1);
}

// Rules as the inflection index writes them.
TEST(LookupCommand, InflectionRules) {
    const struct {
        const char* word;
        std::string rule;
        std::optional<std::string> form;
    } cases[] = {
        {"kot", "\x02" "a", "kota"},
        {"kot", "\x02" "me", "kotem"},             // inserted at the end from the last byte
        {"być", "\x01nie", "niebyć"},              // inserted at the start in order
        {"mama", "\x03" "a\x02" "ei", "mamie"},     // a deletion at the end, then an insertion there
        {"dom", "\x0B\x02" "a", "doam"},           // one byte back from the end
        {"kot", "\x04" "k\x01" "w", "wot"},          // deleted at the start, then inserted there
        {"kot", "\x03" "x", std::nullopt},          // a deletion must meet its byte
        {"kot", "a", std::nullopt},                 // a byte before any mode
        {"kot", "\x05", std::nullopt},              // not a rule byte
        {"ab", "\x0F\x02" "x", std::nullopt},        // back past the start
    };
    for (const auto& c : cases)
        EXPECT_EQ(lookup::apply_inflection_rule(c.word, c.rule), c.form) << c.word << " " << c.rule;
}
