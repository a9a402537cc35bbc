// The dictionary build end to end: progress lines, record order and record-0 pointers, readback, the program's
// exit status, and libmobi's mobitool reading the result.
#include "cli/cli.hpp"
#include "dict/dict_build.hpp"
#include "lookup/orth_reader.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_check.hpp"
#include "lookup/lookup.hpp"
#include "mobi/mobi_dump.hpp"
#include "epub/opf.hpp"

#include "dictionary_samples.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>

// POSIX leaves it to the program to declare environ. run() copies its entries into the environment
// of the child.
extern char** environ;

using namespace flintmoor;
namespace fs = std::filesystem;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

namespace {

// The length is passed explicitly because the bytes include zeros, which would cut short a string
// built from a pointer alone. The size also enters the expected "bytes total" line of the progress
// test.
const std::string kGif = [] {
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                 0x3b};
    return std::string(reinterpret_cast<const char*>(gif), sizeof(gif));
}();

// Describes the source that write_dictionary generates. The defaults give a plain English
// dictionary with one navigation point per document, so each test sets only what it is about.
struct DictSpec {
    std::vector<std::string> headwords;
    // Matched to headwords by index. A headword past the end of this list, or with an empty list,
    // gets no idx:infl element at all.
    std::vector<std::vector<std::string>> forms;  // per headword (may be shorter)
    std::string in_language = "en";
    std::string out_language = "en";
    bool navigation = true;
    bool images = false;          // one readable GIF, one missing file
    std::string filler;           // extra text per entry
    // Sets how many entries go into one XHTML file, and so the number of documents and navigation
    // points: 1500 headwords at 500 give three of each. It must be above zero, because the
    // document loop advances by it.
    std::size_t per_document = 500;
};

// Covers element text and attribute values in double quotes, the two places where headwords and
// forms are inserted. Apostrophes can stay as they are because the generated markup never quotes
// with them.
std::string escape(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else if (c == '"') out += "&quot;";
        else out.push_back(c);
    }
    return out;
}

// Writes a complete OPF source tree under dir and returns the path of the package file. One pass
// over the headwords builds the documents and, alongside them, the manifest, spine and navigation
// fragments, so that ids and file names agree; the NCX and the OPF are written last from those
// fragments.
fs::path write_dictionary(const fs::path& dir, const DictSpec& spec) {
    fs::create_directories(dir / "text");
    std::string manifest = "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    std::string spine, navpoints;
    std::size_t doc = 0;
    for (std::size_t start = 0; start < spec.headwords.size(); start += spec.per_document, ++doc) {
        std::string body;
        // The upper bound is clipped for the last document, which may hold fewer than per_document
        // entries.
        for (std::size_t i = start; i < std::min(spec.headwords.size(), start + spec.per_document); ++i) {
            const auto& h = spec.headwords[i];
            std::string infl;
            if (i < spec.forms.size() && !spec.forms[i].empty()) {
                infl = "<idx:infl>";
                for (const auto& f : spec.forms[i]) infl += "<idx:iform value=\"" + escape(f) + "\"/>";
                infl += "</idx:infl>";
            }
            // The inflections sit inside idx:orth, next to the headword they belong to. The
            // headword is written twice, as the lookup value and as visible text, and both copies
            // need escaping.
            body += "<idx:entry name=\"default\" scriptable=\"yes\" spell=\"yes\"><idx:orth value=\"" + escape(h) +
                    "\"><b>" + escape(h) + "</b>" + infl + "</idx:orth> <i>n.</i> meaning of " + escape(h) +
                    spec.filler + "</idx:entry><hr/>\n";
        }
        // The path is relative to the text directory, hence the "..". Only the first document
        // refers to the picture.
        if (spec.images && doc == 0) body += "<p><img src=\"../images/pic.gif\" alt=\"\"/></p>";
        const std::string name = fmt::format("d{}.xhtml", doc);
        testsupport::writeFile(dir / "text" / name,
                               "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                               "xmlns:idx=\"https://kindlegen.s3.amazonaws.com/AmazonKindlePublishingGuidelines.pdf\">"
                               "<head><title>d</title></head><body>" + body + "</body></html>\n");
        manifest += fmt::format("<item id=\"d{0}\" href=\"text/{1}\" media-type=\"application/xhtml+xml\"/>", doc, name);
        spine += fmt::format("<itemref idref=\"d{}\"/>", doc);
        navpoints += fmt::format("<navPoint id=\"n{0}\" playOrder=\"{1}\"><navLabel><text>Part {0}</text></navLabel>"
                                 "<content src=\"text/{2}\"/></navPoint>",
                                 doc, doc + 1, name);
    }
    // gone.gif is listed in the manifest but never written, which gives the builder an image it
    // cannot read. Tests rely on it for the warning line and for the record that takes its place.
    if (spec.images) {
        fs::create_directories(dir / "images");
        testsupport::writeFile(dir / "images" / "pic.gif", kGif);
        manifest += "<item id=\"pic\" href=\"images/pic.gif\" media-type=\"image/gif\"/>"
                    "<item id=\"gone\" href=\"images/gone.gif\" media-type=\"image/gif\"/>";
    }
    // The file is written even without navigation, since the manifest and the spine's toc
    // attribute name it; only its navMap is then empty.
    testsupport::writeFile(dir / "toc.ncx",
                           "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
                           "<head/><docTitle><text>T</text></docTitle><navMap>" +
                               (spec.navigation ? navpoints : std::string()) + "</navMap></ncx>");
    const fs::path opf = dir / "dict.opf";
    testsupport::writeFile(
        opf, "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
             "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Test "
             "Dictionary</dc:title><dc:creator>Tomery</dc:creator><dc:language>" + spec.in_language +
                 "</dc:language><dc:identifier id=\"uid\">td-1</dc:identifier><dc:type>dictionary</dc:type><x-metadata>"
                 "<DictionaryInLanguage>" + spec.in_language + "</DictionaryInLanguage><DictionaryOutLanguage>" +
                 spec.out_language + "</DictionaryOutLanguage></x-metadata></metadata><manifest>" + manifest +
                 "</manifest><spine toc=\"ncx\">" + spine + "</spine></package>\n");
    return opf;
}

// The views in list point into file. A Records must therefore outlive any view taken from it, and
// a copy would still refer to the text of the original.
struct Records {
    std::string file;
    std::vector<std::string_view> list;
};

// The string is moved into its final place before any view is made, and the spans are read from
// there. If the record table cannot be read, list stays empty, and a caller using at(0) gets an
// exception.
Records split(std::string file) {
    Records r{std::move(file), {}};
    auto spans = lookup::read_record_spans(r.file);
    if (spans)
        for (const auto& s : *spans) r.list.push_back(std::string_view(r.file).substr(s.start, s.end - s.start));
    return r;
}

// A status of -1 means the program was never started, and 128 that it ended without a normal exit.
// Any other value is the program's own exit status.
struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a program (no shell) with both streams collected through files; `env` entries ("NAME=value") are added to
// the environment.
Outcome run(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
    testsupport::TempDir tmp;
    // Files take the output because they need no reader while the child runs; with pipes, a child
    // that filled one stream could block while the test was waiting for it.
    const std::string out_path = (tmp / "out").string(), err_path = (tmp / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard input is empty, so a program that tries to read gets end of file instead of waiting
    // on the test runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv[0] is the program path by convention. The strings must all be in storage before their
    // pointers are collected, since a vector that grows moves its elements.
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r;
    pid_t pid = 0;
    std::vector<std::string> env_storage(env);
    std::vector<char*> envp;
    // The added entries come before the inherited ones, so a lookup that takes the first match
    // finds the test's value even if the variable is already set.
    for (auto& e : env_storage) envp.push_back(e.data());
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    // The path is used as given, without a PATH search. Errors come back as the return value, not
    // through errno.
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
    // Waits for the child to end before its files are read, so that both streams are complete.
    waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    r.out = testsupport::readFile(out_path);
    r.err = testsupport::readFile(err_path);
    return r;
}

}  // namespace

TEST(DictionaryBuild, ProgressLinesOfASmallDictionary) {
    testsupport::TempDir tmp;
    DictSpec spec;
    spec.headwords = {"apple", "pear"};
    spec.forms = {{"apples"}, {"pears"}};
    spec.images = true;
    auto package = opf::load_package(write_dictionary(tmp / "src", spec));
    ASSERT_TRUE(package) << package.error();
    std::string log;
    mobi::DictionaryBuildOptions options;
    options.timestamp = 1;
    const fs::path out = tmp / "small.mobi";
    // The pieces passed to the callback are joined, so the test fixes the text of the log but not
    // how it is cut into calls.
    auto built = mobi::build_dictionary(*package, out, options, [&](std::string_view s) { log.append(s); });
    ASSERT_TRUE(built) << built.error();
    const auto file = testsupport::readFile(out);
    const auto records = split(file);
    // The text length is read back from record 0, as it depends on the markup the builder
    // generates. The file size in the last line is likewise taken from the result.
    const auto text_length = get_u32(records.list[0], 4);
    // The whole log is compared, so wording, order and counts all matter. Two headwords and two
    // forms make 4 lookup terms, and three sub-indexes of 2 records each make 6 orthographic
    // records. The missing picture counts among the 2 images but adds nothing to the byte total,
    // which is the size of kGif alone.
    const std::string expected =
        "Parsed 2 dictionary entries\n"
        "Warning: could not read image file: " + (package->base_dir / "images/gone.gif").string() + "\n"
        "Collected 2 images (" + std::to_string(kGif.size()) + " bytes total)\n"
        "Building text content...\n"
        "Kindle limits: split 2 entries into 1 sections\n"
        "Finding entry positions...\n"
        "Dictionary NCX: 1 table-of-contents entries\n"
        "Compressing text...\n"
        "Compressed text into 1 records (" + std::to_string(text_length) + " bytes uncompressed)\n"
        "Building lookup terms...\n"
        "Encoding 4 unique lookup terms...\n"
        "Building INDX records...\n"
        "  Sub-index 1: 2 records (4 entries)\n"
        "  Sub-index 2: 2 records (0 chars)\n"
        "  Sub-index 3: 2 records (default)\n"
        "  Orth INDX: 6 records\n"
        "  KF7 NCX: 3 index + label records\n"
        "Wrote " + out.string() + " (" + std::to_string(file.size()) + " bytes)\n";
    EXPECT_EQ(log, expected);

    // The image reference became a record reference; the readback check passes.
    EXPECT_EQ(file.find("pic.gif\""), std::string::npos);
    // The dictionary flag is set for the readback. Warnings fail the test just as errors do, each
    // with its own message.
    mobi_check::ReadbackOptions readback;
    readback.dictionary = true;
    auto report = mobi_check::self_check_mobi(out, readback);
    ASSERT_TRUE(report);
    for (const auto& e : report->errors) ADD_FAILURE() << e;
    for (const auto& w : report->warnings) ADD_FAILURE() << w;
}

TEST(DictionaryBuild, RecordOrderAndRecordZeroPointers) {
    testsupport::TempDir tmp;
    DictSpec spec;
    // The numbers are padded to five digits so that all labels have the same length and sort in
    // numeric order. The long labels and the sheer count are there to push the main index beyond
    // one data record.
    for (int i = 0; i < 1500; ++i) spec.headwords.push_back(fmt::format("headword-number-{:05}-with-a-long-label", i));
    spec.filler = std::string(60, '.');
    spec.images = true;
    auto package = opf::load_package(write_dictionary(tmp / "src", spec));
    ASSERT_TRUE(package);
    mobi::DictionaryBuildOptions options;
    // The embedded source and the build log are both asked for, so that the two optional records
    // after FCIS are present and their order can be checked.
    options.embedded_source = std::string("PK-source");
    options.include_cmet = true;
    auto bytes = mobi::build_dictionary_bytes(*package, options, [](std::string_view) {});
    ASSERT_TRUE(bytes) << bytes.error();
    const auto r = split(*bytes);
    const auto& r0 = r.list.at(0);
    // Record 0 holds the pointers to the other record groups. The checks below walk through the
    // file in order, deriving each group's place from the end of the one before, so a gap or an
    // extra record shows up at the first group it displaces.
    const std::uint32_t text_records = get_u16(r0, 8);
    const std::uint32_t first_image = get_u32(r0, 0x6C), orth = get_u32(r0, 0x28), ncx = get_u32(r0, 0xF4);
    const std::uint32_t flis = get_u32(r0, 0xD0), fcis = get_u32(r0, 0xC8), srcs = get_u32(r0, 0xE0);
    EXPECT_GT(text_records, 10u);
    // Text fills records 1 to text_records, because record 0 is the header.
    EXPECT_EQ(get_u32(r0, 0x50), text_records + 1);  // first non-text record
    EXPECT_EQ(first_image, text_records + 1);
    EXPECT_EQ(r.list[first_image].substr(0, 6), "GIF89a");
    EXPECT_EQ(r.list[first_image + 1].substr(0, 6), "GIF89a");  // the missing image keeps its place
    // The record has 35 bytes and kGif has 43, so the missing image is filled with a different GIF
    // and not with a repeat of its neighbour.
    EXPECT_EQ(r.list[first_image + 1].size(), 35u);
    EXPECT_EQ(orth, first_image + 2);
    // Main index: header and its data records, then the character and default indexes.
    const auto main_data = get_u32(r.list[orth], 24);
    EXPECT_GE(main_data, 2u);
    EXPECT_EQ(r.list[orth].substr(192, 7), "default");
    for (std::uint32_t k = 1; k <= main_data; ++k) EXPECT_EQ(get_u32(r.list[orth + k], 12), 1u);
    const auto char_header = orth + 1 + main_data;
    EXPECT_EQ(get_u32(r.list[char_header], 4), 192u);
    // Both the character and the default index take two records, a header and one data record,
    // hence the steps of 2.
    const auto default_header = char_header + 2;
    EXPECT_EQ(r.list[default_header + 1].substr(193, 7), "default");
    EXPECT_EQ(ncx, default_header + 2);
    EXPECT_EQ(r.list[ncx].substr(0, 4), "INDX");
    // The label is compared from its second byte on, since one byte comes before the text.
    EXPECT_EQ(r.list[ncx + 2].substr(1, 6), "Part 0");  // the label records
    EXPECT_EQ(flis, ncx + 3);
    EXPECT_EQ(get_u16(r0, 0xC2), flis - 1);  // last content record
    EXPECT_EQ(r.list[flis].substr(0, 4), "FLIS");
    EXPECT_EQ(fcis, flis + 1);
    EXPECT_EQ(srcs, flis + 2);
    // The source bytes start at offset 16 of their record.
    EXPECT_EQ(r.list[srcs].substr(16), "PK-source");
    // The build-log record is the tool and its version, exactly as `--version` prints them.
    EXPECT_EQ(r.list[srcs + 1], "flintmoor 0.46.2");
    // The literal above pins the exact text, while this line ties it to what the command line
    // prints. A version change must update the literal.
    EXPECT_EQ(r.list[srcs + 1], cli::version_line());
    EXPECT_EQ(r.list.back(), std::string("\xE9\x8E\x0D\x0A"));
    // Three records start at srcs: the source, the build log and the end marker. Nothing else may
    // follow.
    EXPECT_EQ(r.list.size(), srcs + 3u);
    // The lookup code must find the index on its own from the file, at the same record the pointer
    // in record 0 names.
    EXPECT_EQ(lookup::read_orth_index(*bytes).record, orth);
    // Read back: every term, in key order, each record key that of its last entry, positions inside the text.
    auto spans = lookup::read_record_spans(*bytes);
    ASSERT_TRUE(spans);
    auto index = lookup::read_orth_entries(*bytes, *spans, orth);
    ASSERT_TRUE(index);
    ASSERT_EQ(index->entries.size(), 1500u);
    EXPECT_EQ(index->coding.kind, lookup::LabelCoding::Kind::Unit);
    ASSERT_TRUE(index->coding.table);
    EXPECT_EQ(index->coding.width, 1);
    EXPECT_EQ(index->entries.front().label, u"headword-number-00000-with-a-long-label");
    // Only a decrease is a failure, so neighbours with equal keys are allowed.
    for (std::size_t i = 1; i < index->entries.size(); ++i)
        ASSERT_FALSE(lookup::key_less(index->entries[i].key, index->entries[i - 1].key)) << i;
    // There is one range and one key per data record. The end of a range is exclusive, so the last
    // entry of record k is at ranges[k].second - 1.
    ASSERT_EQ(index->ranges.size(), main_data);
    for (std::size_t k = 0; k < main_data; ++k)
        EXPECT_EQ(index->record_keys[k], index->entries[index->ranges[k].second - 1].key);
    const auto text_length = get_u32(r0, 4);
    // A position equal to the text length would already lie past the last byte, so the bound is
    // strict.
    for (const auto& e : index->entries) ASSERT_LT(e.position, text_length);
    // The index language: "en" gives 1033, kept to its low 10 bits.
    EXPECT_EQ(get_u32(r.list[orth], 32), 9u);
    // The header's entry count covers all data records together, not just the first.
    EXPECT_EQ(get_u32(r.list[orth], 36), 1500u);
}

TEST(DictionaryBuild, RecordOrderOfTheWorkedExample) {
    // Ten PalmDOC text records, two images (one missing), a main index of two data records (long inflected forms),
    // a character index of one data record, one navigation entry (NCX header, one data record, one CNCX record),
    // no source and no CMET.
    testsupport::TempDir tmp;
    DictSpec spec;
    // Each form has 10 characters plus 190 of padding, so 400 forms bring 80,000 characters of
    // labels. That is what spreads the main index over two data records.
    for (int i = 0; i < 100; ++i) {
        spec.headwords.push_back(fmt::format("headword{:03}", i));
        std::vector<std::string> forms;
        for (int k = 0; k < 4; ++k) forms.push_back(fmt::format("form{}of{:03}{}", k, i, std::string(190, 'x')));
        spec.forms.push_back(forms);
    }
    // The filler length is chosen so that the text comes to ten records. A change to the generated
    // markup or to this number can move every record number below.
    spec.filler = std::string(310, '.');
    spec.images = true;
    auto package = opf::load_package(write_dictionary(tmp / "src", spec));
    ASSERT_TRUE(package);
    auto bytes = mobi::build_dictionary_bytes(*package, {}, [](std::string_view) {});
    ASSERT_TRUE(bytes) << bytes.error();
    const auto r = split(*bytes);
    const auto& r0 = r.list.at(0);
    // The fixed numbers below hold only for ten text records and two main index records, so both
    // are asserted first. The main index header is record 13: record 0, ten text records and two
    // images come before it.
    ASSERT_EQ(get_u16(r0, 8), 10u) << "text records (text length " << get_u32(r0, 4) << ")";
    ASSERT_EQ(get_u32(r.list.at(13), 24), 2u) << "main index data records";

    std::vector<std::string> magics;
    for (const auto& rec : r.list) magics.push_back(std::string(rec.substr(0, 4)));
    const std::vector<std::string> expected_magic = {
        "INDX", "INDX", "INDX",  // 13-15 main index
        "INDX", "INDX",          // 16-17 character index
        "INDX", "INDX",          // 18-19 default index
        "INDX", "INDX",          // 20-21 NCX index
    };
    // The total is record 0, 10 text records, 2 images, 9 INDX records, 1 label record, FLIS, FCIS
    // and the end marker: 26.
    ASSERT_EQ(r.list.size(), 26u);
    for (int k = 1; k <= 10; ++k) EXPECT_NE(magics[k], "INDX") << k;
    EXPECT_EQ(magics[11], "GIF8");
    EXPECT_EQ(magics[12], "GIF8");  // the missing image keeps its place
    // expected_magic starts at record 13, so the failure message adds 13 to give the real record
    // number.
    for (std::size_t k = 0; k < expected_magic.size(); ++k) EXPECT_EQ(magics[13 + k], expected_magic[k]) << 13 + k;
    EXPECT_EQ(get_u32(r.list[16], 24), 1u);  // one character-index data record
    EXPECT_EQ(r.list[19].substr(193, 7), "default");
    EXPECT_EQ(get_u32(r.list[20], 24), 1u);  // one NCX data record
    EXPECT_EQ(r.list[22].substr(1, 6), "Part 0");
    EXPECT_EQ(magics[23], "FLIS");
    EXPECT_EQ(magics[24], "FCIS");
    EXPECT_EQ(r.list[25], std::string("\xE9\x8E\x0D\x0A"));

    EXPECT_EQ(get_u32(r0, 0x50), 11u);   // first non-text record
    EXPECT_EQ(get_u32(r0, 0x6C), 11u);   // first image
    EXPECT_EQ(get_u32(r0, 0x28), 13u);   // orthographic index
    EXPECT_EQ(get_u32(r0, 0xF4), 20u);   // NCX index
    // This is the NCX label record, the last one before FLIS.
    EXPECT_EQ(get_u16(r0, 0xC2), 22u);   // last content record
    EXPECT_EQ(get_u32(r0, 0xD0), 23u);   // FLIS
    EXPECT_EQ(get_u32(r0, 0xC8), 24u);   // FCIS
    // All bits set means that there is no such record; zero would be a valid record number.
    EXPECT_EQ(get_u32(r0, 0xE0), 0xFFFFFFFFu);  // no SRCS
}

// Most values keep only the low 10 bits of the language id: 1033 becomes 9 and 1031 becomes 7.
// "ko-KR" keeps its full 1042, while "Ko" is reduced to 18. An unknown code gives the same value
// as English.
TEST(DictionaryBuild, IndexLanguageValues) {
    EXPECT_EQ(mobi::index_language_value("en"), 9u);
    EXPECT_EQ(mobi::index_language_value("ko-KR"), 1042u);
    EXPECT_EQ(mobi::index_language_value("Ko"), 18u);  // "ko" is matched as written; else the id's low bits
    EXPECT_EQ(mobi::index_language_value("de"), 1031u & 0x3FF);
    EXPECT_EQ(mobi::index_language_value("xx"), 9u);

}

TEST(DictionaryBuild, NoEntriesIsAnError) {
    testsupport::TempDir tmp;
    DictSpec spec;
    spec.headwords = {"x"};
    // A valid dictionary is written first and only its document is then replaced, so the package
    // still loads and still declares itself a dictionary. The new text mentions idx:entry as plain
    // words, which a mere search for the string would take for an entry.
    const auto opf_path = write_dictionary(tmp / "src", spec);
    // The document speaks of idx:entry but holds none.
    testsupport::writeFile(tmp / "src" / "text" / "d0.xhtml",
                           "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title></head><body><p>No "
                           "idx:entry here.</p></body></html>");
    auto package = opf::load_package(opf_path);
    ASSERT_TRUE(package);
    const fs::path out = tmp / "none.mobi";
    auto built = mobi::build_dictionary(*package, out, {}, [](std::string_view) {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), "No dictionary entries found in HTML content files");
    // A failed build must leave no output file behind.
    EXPECT_FALSE(fs::exists(out));

    // The same failure through the program: exit status 1, the reason on standard error and the
    // prcgen line on standard output.
    auto r = run(testsupport::builtProgram("flintmoor"), {"build", opf_path.string(), "-o", out.string(),
                                                          "--no-validate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: No dictionary entries found in HTML content files\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Error(prcgen):E24000: Could not build Mobi file"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

TEST(DictionaryBuild, ProgramBuildsADictionaryMobitoolReads) {
    testsupport::TempDir tmp;
    DictSpec spec;
    // "haus" is the only term here, headword or form, that starts with a lower-case letter, and
    // the log is expected to report one added alias. "Haus-" with its hyphen does not make that
    // alias unnecessary. The umlauts and the ß take the test beyond ASCII.
    spec.headwords = {"Apfel", "Birne", "Haus-", "haus", "Straße", "Öl"};
    spec.forms = {{"Äpfel", "Apfels"}, {"Birnen"}};
    spec.in_language = "de";
    spec.out_language = "en";
    const auto opf_path = write_dictionary(tmp / "src", spec);
    const fs::path out = tmp / "de-en.mobi";
    auto r = run(testsupport::builtProgram("flintmoor"), {"build", opf_path.string(), "-o", out.string(),
                                                          "--no-validate"});
    // Asserted before the log is examined, with the program's error output as the message, since
    // the later checks mean little after a failed build.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Detected dictionary content\n"), std::string::npos);
    EXPECT_NE(r.err.find("  Added 1 German capitalized lookup aliases\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MOBI check: "), std::string::npos);
    EXPECT_NE(r.out.find("Info(prcgen):I1036: Mobi file built successfully"), std::string::npos);

    const std::string mobitool = "/usr/bin/mobitool";
    // The skip comes after the checks on the program's own output, so these still run on a machine
    // without mobitool.
    if (!fs::exists(mobitool)) GTEST_SKIP() << "mobitool is not installed";
    auto info = run(mobitool, {out.string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Dictionary: de"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("=> en"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Title: Test Dictionary"), std::string::npos);
}

namespace {

const std::string kMobitool = "/usr/bin/mobitool";

// mobitool's text dump (rawml) of a file, or nothing when it fails.
std::optional<std::string> mobitool_text(const fs::path& file, const fs::path& dir) {
    // Each call gets a directory from its caller, so the dumps of two files stay apart.
    fs::create_directories(dir);
    auto r = run(kMobitool, {"-d", "-o", dir.string(), file.string()});
    if (r.status != 0) return std::nullopt;
    // The dump is named after the input's stem: huff.mobi gives huff.rawml. Its existence is
    // checked separately, so an exit status of 0 without a file also counts as no result.
    const fs::path rawml = dir / (file.stem().string() + ".rawml");
    if (!fs::exists(rawml)) return std::nullopt;
    return testsupport::readFile(rawml);
}

}  // namespace

TEST(DictionaryBuild, WordListDictionaryOf20000HeadwordsLooksUpItsWords) {
    if (!fs::exists(dictionary_samples::kWordList)) GTEST_SKIP() << "no word list (install wamerican)";
    testsupport::TempDir tmp;
    const auto package = dictionary_samples::write_word_list_dictionary(tmp / "src", 20000);
    ASSERT_EQ(package.headwords.size(), 20000u);
    const fs::path out = tmp / "words.mobi";
    auto built = run(testsupport::builtProgram("flintmoor"), {"build", package.opf.string(), "-o", out.string(),
                                                              "--no-validate"});
    ASSERT_EQ(built.status, 0) << built.err;
    // The number of passed checks is left open, but warnings must be exactly zero.
    EXPECT_TRUE(std::regex_search(built.err, std::regex("\nMOBI check: [0-9]+ P0 checks passed, 0 P1 warnings\n")))
        << built.err;

    // Every 401st headword and its three inflected forms open an entry of their own label.
    const std::string file = testsupport::readFile(out);
    const auto text_length = get_u32(split(file).list.at(0), 4);
    std::size_t checked = 0;
    // The step samples the whole range at low cost. Indexes 0, 401 and so on up to 19,649 give the
    // 50 headwords counted at the end, and each of them is looked up four times.
    for (std::size_t i = 0; i < package.headwords.size(); i += 401) {
        const auto& h = package.headwords[i];
        const auto head = lookup::lookup_command(file, h);
        ASSERT_TRUE(head.result) << h;
        // Comparing the label makes sure the search landed on the term itself and not on a
        // neighbour in the index.
        EXPECT_EQ(head.result->label, h);
        EXPECT_LT(head.result->position, text_length);
        for (const std::string suffix : {"s", "ed", "ing"}) {
            const auto form = lookup::lookup_command(file, h + suffix);
            ASSERT_TRUE(form.result) << h + suffix;
            EXPECT_EQ(form.result->label, h + suffix);
        }
        ++checked;
    }
    EXPECT_EQ(checked, 50u);

    // The program's verdicts and exit statuses.
    const std::string inflected = package.headwords[5000] + "ing";
    // Runs the same search through the program, which adds the wording of the verdict and the exit
    // status: 0 for a hit and 1 for a miss, both reported on standard output.
    auto found = run(testsupport::builtProgram("flintmoor"), {"lookup", out.string(), inflected});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_TRUE(found.out.starts_with("\"" + inflected + "\" resolves (exact headword/alias) at text position "))
        << found.out;
    auto missing = run(testsupport::builtProgram("flintmoor"), {"lookup", out.string(), "qqqzzz"});
    EXPECT_EQ(missing.status, 1);
    // Five digits fit whether the count covers the 20,000 headwords alone or their three forms
    // each as well, at most 80,000.
    EXPECT_TRUE(
        std::regex_search(missing.out, std::regex("holds [0-9]{5} headwords and the search finds none of them")))
        << missing.out;

    if (!fs::exists(kMobitool)) GTEST_SKIP() << "mobitool is not installed";
    auto info = run(kMobitool, {out.string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Dictionary: en"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("=> en"), std::string::npos) << info.out;
}

TEST(DictionaryBuild, HuffCdicThroughTheProgram) {
    // A dictionary text well over 64 KB, built once with PalmDOC and once with FLINTMOOR_HUFFDIC=1.
    if (!fs::exists(dictionary_samples::kWordList)) GTEST_SKIP() << "no word list (install wamerican)";
    testsupport::TempDir tmp;
    const auto package = dictionary_samples::write_word_list_dictionary(tmp / "src", 3000);
    const fs::path palm = tmp / "palm.mobi", huff = tmp / "huff.mobi";
    // Both builds read the same source and differ only in the environment passed to the second, so
    // differences between the files come from the compression.
    auto built_palm = run(testsupport::builtProgram("flintmoor"), {"build", package.opf.string(), "-o",
                                                                   palm.string(), "--no-validate"});
    ASSERT_EQ(built_palm.status, 0) << built_palm.err;
    auto built = run(testsupport::builtProgram("flintmoor"), {"build", package.opf.string(), "-o", huff.string(),
                                                              "--no-validate"},
                     {"FLINTMOOR_HUFFDIC=1", "FLINTMOOR_HUFFDIC_DEBUG=1"});
    ASSERT_EQ(built.status, 0) << built.err;
    EXPECT_TRUE(std::regex_search(built.err, std::regex("\nhuffdic: [0-9]+ bytes from [0-9]+ raw\n"))) << built.err;
    EXPECT_TRUE(std::regex_search(built.err, std::regex("\nCompressed text with huffdic: [0-9]+ bytes, [0-9]+% of "
                                                        "PalmDOC's [0-9]+\n")))
        << built.err;
    EXPECT_TRUE(std::regex_search(built.err, std::regex("\nMOBI check: [0-9]+ P0 checks passed, 0 P1 warnings\n")))
        << built.err;

    const std::string file = testsupport::readFile(huff);
    const auto r = split(file);
    const auto& r0 = r.list.at(0);
    // The first field of record 0 is the compression type, and this value marks HUFF/CDIC.
    ASSERT_EQ(get_u16(r0, 0), 17480u);
    const auto text_records = get_u16(r0, 8);
    const auto text_length = get_u32(r0, 4);
    EXPECT_GT(text_length, 65536u);
    // The pair gives the first record and the number of records in the group. The count includes
    // the HUFF record itself, so the CDIC records run from 1 to huff_count - 1.
    const auto first_huff = get_u32(r0, 112), huff_count = get_u32(r0, 116);
    EXPECT_EQ(first_huff, text_records + 1u);
    EXPECT_EQ(r.list.at(first_huff).substr(0, 4), "HUFF");
    for (std::uint32_t k = 1; k < huff_count; ++k) EXPECT_EQ(r.list.at(first_huff + k).substr(0, 4), "CDIC");
    const auto datp = get_u32(r0, 120);
    // Guards the indexing that follows, as a missing DATP pointer could lie far outside the list.
    ASSERT_LT(datp, r.list.size());
    EXPECT_EQ(r.list[datp].substr(0, 4), "DATP");
    EXPECT_EQ(r.list[datp + 1].substr(0, 4), "FLIS");
    // Compares whole files, so the saving in text must outweigh the added HUFF and CDIC records.
    EXPECT_LT(file.size(), testsupport::readFile(palm).size());

    // dump decodes every text record back to the text length.
    auto dumped = run(testsupport::builtProgram("flintmoor"), {"dump", huff.string()});
    ASSERT_EQ(dumped.status, 0) << dumped.err;
    EXPECT_NE(dumped.out.find(fmt::format("section0.huffdic.huff_record = {}\nsection0.huffdic.cdic_records = {}\n"
                                          "section0.huffdic.phrases = ",
                                          first_huff, huff_count - 1)),
              std::string::npos)
        << dumped.out.substr(0, 4000);
    // The byte count after decoding must equal the text length that record 0 declares, so a record
    // that decodes short or long is noticed.
    EXPECT_NE(dumped.out.find(fmt::format("\nsection0.huffdic.text_bytes = {}\n", text_length)), std::string::npos);
    EXPECT_EQ(dumped.out.find("huffdic.error"), std::string::npos);

    // lookup finds headwords and inflections, with its note on HUFF/CDIC.
    const std::string word = package.headwords[1234], form = package.headwords[2345] + "ed";
    for (const auto& w : {word, form}) {
        auto found = run(testsupport::builtProgram("flintmoor"), {"lookup", huff.string(), w});
        EXPECT_EQ(found.status, 0) << w << "\n" << found.err;
        EXPECT_TRUE(found.out.starts_with("\"" + w + "\" resolves (exact headword/alias) at text position "))
            << found.out;
        // The note goes to standard error, which keeps the verdict on standard output the same as
        // for a PalmDOC file.
        EXPECT_NE(found.err.find("note: HUFF/CDIC dictionary compression is supported. `lookup` searches the separate, "
                                 "uncompressed orthographic index at record "),
                  std::string::npos)
            << found.err;
        EXPECT_EQ(found.err.find("warning:"), std::string::npos) << found.err;
    }

    // libmobi reads the HUFF/CDIC text back to the same bytes as the PalmDOC build.
    if (!fs::exists(kMobitool)) GTEST_SKIP() << "mobitool is not installed";
    auto info = run(kMobitool, {huff.string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Dictionary: en"), std::string::npos) << info.out;
    const auto huff_text = mobitool_text(huff, tmp / "huff-text");
    const auto palm_text = mobitool_text(palm, tmp / "palm-text");
    // Both dumps must exist before they are dereferenced below.
    ASSERT_TRUE(huff_text && palm_text);
    EXPECT_EQ(huff_text->size(), text_length);
    // Compared inside EXPECT_TRUE, so that a mismatch does not print two texts of more than 64 KB
    // each.
    EXPECT_TRUE(*huff_text == *palm_text);
}
