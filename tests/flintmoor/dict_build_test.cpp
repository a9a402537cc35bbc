// The dictionary build end to end: progress lines, record order and record-0 pointers, readback, the program's
// exit status, and libmobi's mobitool reading the result.
#include "dict_build.hpp"
#include "lookup/orth_reader.hpp"
#include "mobi_bytes.hpp"
#include "mobi_check.hpp"
#include "opf.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

extern char** environ;

using namespace flintmoor;
namespace fs = std::filesystem;
using mobi::bytes::get_u16;
using mobi::bytes::get_u32;

namespace {

const std::string kGif = [] {
    const unsigned char gif[] = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0x00,
                                 0x00, 0x00, 0xff, 0xff, 0xff, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c,
                                 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00,
                                 0x3b};
    return std::string(reinterpret_cast<const char*>(gif), sizeof(gif));
}();

struct DictSpec {
    std::vector<std::string> headwords;
    std::vector<std::vector<std::string>> forms;  // per headword (may be shorter)
    std::string in_language = "en";
    std::string out_language = "en";
    bool navigation = true;
    bool images = false;          // one readable GIF, one missing file
    std::string filler;           // extra text per entry
    std::size_t per_document = 500;
};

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

fs::path write_dictionary(const fs::path& dir, const DictSpec& spec) {
    fs::create_directories(dir / "text");
    std::string manifest = "<item id=\"ncx\" href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>";
    std::string spine, navpoints;
    std::size_t doc = 0;
    for (std::size_t start = 0; start < spec.headwords.size(); start += spec.per_document, ++doc) {
        std::string body;
        for (std::size_t i = start; i < std::min(spec.headwords.size(), start + spec.per_document); ++i) {
            const auto& h = spec.headwords[i];
            std::string infl;
            if (i < spec.forms.size() && !spec.forms[i].empty()) {
                infl = "<idx:infl>";
                for (const auto& f : spec.forms[i]) infl += "<idx:iform value=\"" + escape(f) + "\"/>";
                infl += "</idx:infl>";
            }
            body += "<idx:entry name=\"default\" scriptable=\"yes\" spell=\"yes\"><idx:orth value=\"" + escape(h) +
                    "\"><b>" + escape(h) + "</b>" + infl + "</idx:orth> <i>n.</i> meaning of " + escape(h) +
                    spec.filler + "</idx:entry><hr/>\n";
        }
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
    if (spec.images) {
        fs::create_directories(dir / "images");
        testsupport::writeFile(dir / "images" / "pic.gif", kGif);
        manifest += "<item id=\"pic\" href=\"images/pic.gif\" media-type=\"image/gif\"/>"
                    "<item id=\"gone\" href=\"images/gone.gif\" media-type=\"image/gif\"/>";
    }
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

struct Records {
    std::string file;
    std::vector<std::string_view> list;
};

Records split(std::string file) {
    Records r{std::move(file), {}};
    auto spans = lookup::read_record_spans(r.file);
    if (spans)
        for (const auto& s : *spans) r.list.push_back(std::string_view(r.file).substr(s.start, s.end - s.start));
    return r;
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

// Runs a program (no shell) with both streams collected through files.
Outcome run(const std::string& program, const std::vector<std::string>& args) {
    testsupport::TempDir tmp;
    const std::string out_path = (tmp / "out").string(), err_path = (tmp / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> storage{program};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    Outcome r;
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int status = 0;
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
    auto built = mobi::build_dictionary(*package, out, options, [&](std::string_view s) { log.append(s); });
    ASSERT_TRUE(built) << built.error();
    const auto file = testsupport::readFile(out);
    const auto records = split(file);
    const auto text_length = get_u32(records.list[0], 4);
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
    for (int i = 0; i < 1500; ++i) spec.headwords.push_back(fmt::format("headword-number-{:05}-with-a-long-label", i));
    spec.filler = std::string(60, '.');
    spec.images = true;
    auto package = opf::load_package(write_dictionary(tmp / "src", spec));
    ASSERT_TRUE(package);
    mobi::DictionaryBuildOptions options;
    options.embedded_source = std::string("PK-source");
    options.include_cmet = true;
    auto bytes = mobi::build_dictionary_bytes(*package, options, [](std::string_view) {});
    ASSERT_TRUE(bytes) << bytes.error();
    const auto r = split(*bytes);
    const auto& r0 = r.list.at(0);
    const std::uint32_t text_records = get_u16(r0, 8);
    const std::uint32_t first_image = get_u32(r0, 0x6C), orth = get_u32(r0, 0x28), ncx = get_u32(r0, 0xF4);
    const std::uint32_t flis = get_u32(r0, 0xD0), fcis = get_u32(r0, 0xC8), srcs = get_u32(r0, 0xE0);
    EXPECT_GT(text_records, 10u);
    EXPECT_EQ(get_u32(r0, 0x50), text_records + 1);  // first non-text record
    EXPECT_EQ(first_image, text_records + 1);
    EXPECT_EQ(r.list[first_image].substr(0, 6), "GIF89a");
    EXPECT_EQ(r.list[first_image + 1].substr(0, 6), "GIF89a");  // the missing image keeps its place
    EXPECT_EQ(r.list[first_image + 1].size(), 35u);
    EXPECT_EQ(orth, first_image + 2);
    // Main index: header and its data records, then the character and default indexes.
    const auto main_data = get_u32(r.list[orth], 24);
    EXPECT_GE(main_data, 2u);
    EXPECT_EQ(r.list[orth].substr(192, 7), "default");
    for (std::uint32_t k = 1; k <= main_data; ++k) EXPECT_EQ(get_u32(r.list[orth + k], 12), 1u);
    const auto char_header = orth + 1 + main_data;
    EXPECT_EQ(get_u32(r.list[char_header], 4), 192u);
    const auto default_header = char_header + 2;
    EXPECT_EQ(r.list[default_header + 1].substr(193, 7), "default");
    EXPECT_EQ(ncx, default_header + 2);
    EXPECT_EQ(r.list[ncx].substr(0, 4), "INDX");
    EXPECT_EQ(r.list[ncx + 2].substr(1, 6), "Part 0");  // the label records
    EXPECT_EQ(flis, ncx + 3);
    EXPECT_EQ(get_u16(r0, 0xC2), flis - 1);  // last content record
    EXPECT_EQ(r.list[flis].substr(0, 4), "FLIS");
    EXPECT_EQ(fcis, flis + 1);
    EXPECT_EQ(srcs, flis + 2);
    EXPECT_EQ(r.list[srcs].substr(16), "PK-source");
    EXPECT_TRUE(r.list[srcs + 1].starts_with("flintmoor "));
    EXPECT_EQ(r.list.back(), std::string("\xE9\x8E\x0D\x0A"));
    EXPECT_EQ(r.list.size(), srcs + 3u);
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
    for (std::size_t i = 1; i < index->entries.size(); ++i)
        ASSERT_FALSE(lookup::key_less(index->entries[i].key, index->entries[i - 1].key)) << i;
    ASSERT_EQ(index->ranges.size(), main_data);
    for (std::size_t k = 0; k < main_data; ++k)
        EXPECT_EQ(index->record_keys[k], index->entries[index->ranges[k].second - 1].key);
    const auto text_length = get_u32(r0, 4);
    for (const auto& e : index->entries) ASSERT_LT(e.position, text_length);
    // The index language: "en" gives 1033, kept to its low 10 bits.
    EXPECT_EQ(get_u32(r.list[orth], 32), 9u);
    EXPECT_EQ(get_u32(r.list[orth], 36), 1500u);
}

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
    EXPECT_FALSE(fs::exists(out));

    auto r = run(FLINTMOOR_EXE, {"build", opf_path.string(), "-o", out.string(), "--no-validate"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Error: No dictionary entries found in HTML content files\n"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("Error(prcgen):E24000: Could not build Mobi file"), std::string::npos);
    EXPECT_FALSE(fs::exists(out));
}

TEST(DictionaryBuild, ProgramBuildsADictionaryMobitoolReads) {
    testsupport::TempDir tmp;
    DictSpec spec;
    spec.headwords = {"Apfel", "Birne", "Haus-", "haus", "Straße", "Öl"};
    spec.forms = {{"Äpfel", "Apfels"}, {"Birnen"}};
    spec.in_language = "de";
    spec.out_language = "en";
    const auto opf_path = write_dictionary(tmp / "src", spec);
    const fs::path out = tmp / "de-en.mobi";
    auto r = run(FLINTMOOR_EXE, {"build", opf_path.string(), "-o", out.string(), "--no-validate"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Detected dictionary content\n"), std::string::npos);
    EXPECT_NE(r.err.find("  Added 1 German capitalized lookup aliases\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("MOBI check: "), std::string::npos);
    EXPECT_NE(r.out.find("Info(prcgen):I1036: Mobi file built successfully"), std::string::npos);

    const std::string mobitool = "/usr/bin/mobitool";
    if (!fs::exists(mobitool)) GTEST_SKIP() << "mobitool is not installed";
    auto info = run(mobitool, {out.string()});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("Dictionary: de"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("=> en"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("Title: Test Dictionary"), std::string::npos);
}
