// Our EPUB output read by an independent validator (epubcheck): the epub3, epub2 and repair output of each sample
// book holds no error that the book itself does not hold. (mobitool reads our AZW3 and MOBI of the same books in
// mobi_book_test.)
#include "epub/epub_build.hpp"
#include "epub_builder.hpp"

#include <TestSupport.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <sched.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

const fs::path kEpubcheck = "/usr/share/java/epubcheck.jar";

bool have_epubcheck() { return fs::exists(kEpubcheck) && fs::exists("/usr/bin/java"); }

struct Check {
    std::map<std::string, int> errors;  // message code -> count, errors and fatal errors
    std::vector<std::string> lines;     // the error lines
    bool completed = false;             // epubcheck ran to its end
};

// The error and fatal error lines of epubcheck's output, line by line.
Check errorsIn(const std::string& text) {
    Check c;
    static const std::regex kLine(R"((ERROR|FATAL)\(([A-Z]+[-_][0-9]+[a-z]?)\): .*)");
    std::istringstream lines(text);
    std::smatch match;
    for (std::string line; std::getline(lines, line);)
        if (std::regex_match(line, match, kLine)) {
            ++c.errors[match[2]];
            c.lines.push_back(line);
        }
    return c;
}

// The key of a file's verdict: its content and the validator's identity.
std::string verdictKey(const fs::path& epub) {
    const std::string bytes = testsupport::readFile(epub);
    const auto jarTime = fs::last_write_time(kEpubcheck).time_since_epoch().count();
    return flintmoor::epub_build::uuid_from_source(bytes).substr(9) + "-" + std::to_string(bytes.size()) + "-" +
           std::to_string(fs::file_size(kEpubcheck)) + "-" + std::to_string(jarTime);
}

// epubcheck's verdict on `epub`. A JVM start costs seconds, so the verdicts of completed runs are kept in the build
// tree by content: an unchanged file is checked once per build tree.
Check epubcheck(const fs::path& epub, const fs::path& work) {
    const fs::path kept = testsupport::buildDir() / "epubcheck-verdicts" / (verdictKey(epub) + ".txt");
    if (fs::exists(kept)) {
        Check c = errorsIn(testsupport::readFile(kept));
        c.completed = true;
        return c;
    }
    fs::create_directories(work);
    // Options for a short run: the quick compiler only and the single-threaded collector.
    auto run = flintmoor_test::run_program({"/usr/bin/java", "-XX:TieredStopAtLevel=1", "-XX:+UseSerialGC",
                                            "-XX:-UsePerfData", "-jar", kEpubcheck.string(), epub.string()},
                                           work);
    const std::string all = run.out + "\n" + run.err;
    Check c = errorsIn(all);
    c.completed = (run.status == 0 || run.status == 1) && all.find("EPUBCheck completed") != std::string::npos;
    if (c.completed) {
        std::string text;
        for (const auto& line : c.lines) text += line + "\n";
        const fs::path partial = kept.parent_path() / (kept.filename().string() + "." + std::to_string(::getpid()));
        testsupport::writeFile(partial, text);
        fs::rename(partial, kept);
    }
    return c;
}

// The error lines of `out` whose code it holds more often than `source` does.
std::string introduced(const Check& out, const Check& source) {
    std::string text;
    for (const auto& [code, n] : out.errors) {
        const auto in_source = source.errors.contains(code) ? source.errors.at(code) : 0;
        if (n <= in_source) continue;
        text += code + ": " + std::to_string(n - in_source) + " more than the source's " +
                std::to_string(in_source) + "\n";
        int shown = 0;
        for (const auto& line : out.lines)
            if (line.find("(" + code + ")") != std::string::npos && shown++ < 3) text += "  " + line + "\n";
    }
    return text;
}

// Side by side when this process may use four cores or more (each check is a JVM of some 250 MB), else in turn.
std::launch checkLaunch() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    const int usable = ::sched_getaffinity(0, sizeof cores, &cores) == 0 ? CPU_COUNT(&cores) : 1;
    return usable >= 4 ? std::launch::async : std::launch::deferred;
}

class EpubcheckSamples : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(EpubcheckSamples, OutputAddsNoErrors) {
    TOMERY_REQUIRE_FIXTURES();
    if (!have_epubcheck()) GTEST_SKIP() << "epubcheck is not installed";
    const fs::path book = testsupport::sampleBook(GetParam());
    testsupport::TempDir tmp;
    const fs::path source = tmp / "source.epub";
    fs::copy_file(book, source);
    // The source's check and each command's conversion and check, each in a folder of its own.
    const auto launch = checkLaunch();
    auto original = std::async(launch, [&] { return epubcheck(source, tmp / "source"); });
    struct Output {
        flintmoor_test::ProgramRun conversion;
        Check check;
    };
    std::vector<std::pair<std::string, std::future<Output>>> outputs;
    for (const char* command : {"epub3", "epub2", "repair"})
        outputs.emplace_back(command, std::async(launch, [&, command = std::string(command)] {
                                 const fs::path work = tmp / command;
                                 fs::create_directories(work);
                                 const fs::path out = tmp / (command + ".epub");
                                 Output o;
                                 o.conversion = flintmoor_test::run_program(
                                     {testsupport::builtProgram("flintmoor"), command, source.string(), "-o",
                                      out.string()},
                                     work);
                                 if (o.conversion.status == 0) o.check = epubcheck(out, work);
                                 return o;
                             }));
    const Check source_check = original.get();
    EXPECT_TRUE(source_check.completed) << "epubcheck did not finish on the source";
    for (auto& [command, future] : outputs) {
        SCOPED_TRACE(command);
        const Output o = future.get();
        EXPECT_EQ(o.conversion.status, 0) << o.conversion.err;
        if (o.conversion.status != 0) continue;
        EXPECT_TRUE(o.check.completed) << "epubcheck did not finish";
        EXPECT_EQ(introduced(o.check, source_check), "");
    }
}

INSTANTIATE_TEST_SUITE_P(All, EpubcheckSamples,
                         testing::Values("childrens-literature.epub", "georgia-cfi.epub", "hefty-water.epub",
                                         "internallinks.epub", "kusamakura-japanese-vertical-writing.epub",
                                         "linear-algebra.epub", "moby-dick.epub", "page-blanche.epub",
                                         "regime-anticancer-arabic.epub", "trees.epub", "wasteland-otf-obf.epub",
                                         "wasteland.epub"));

// A page of the spine that is an SVG drawing is carried with its pictures renamed inside it: epubcheck finds every
// reference of both outputs (it found "crane1.jpg" missing after the picture became images/img_01.jpg).
TEST(EpubcheckSvgPages, RenamedPicturesAreRenamedInsideTheDrawing) {
    if (!have_epubcheck()) GTEST_SKIP() << "epubcheck is not installed";
    testsupport::TempDir tmp;
    const std::string jpg = "\xFF\xD8\xFF\xE0" + std::string("\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00", 14) + "\xFF\xD9";
    auto files = flintmoor_test::minimal_book("Drawn Pages");
    for (auto& f : files)
        if (f.name == "OEBPS/content.opf")
            f.data = flintmoor_test::opf_xml(
                "<dc:identifier id=\"uid\">urn:x</dc:identifier><dc:title>Drawn Pages</dc:title><dc:language>en</dc:language>",
                "<item id=\"p\" href=\"pages/page.svg\" media-type=\"image/svg+xml\"/>"
                "<item id=\"j\" href=\"art/crane1.jpg\" media-type=\"image/jpeg\"/>"
                "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>",
                "<itemref idref=\"p\"/><itemref idref=\"c1\"/>");
    files.push_back({"OEBPS/art/crane1.jpg", jpg});
    files.push_back({"OEBPS/pages/page.svg",
                     "<?xml version=\"1.0\" encoding=\"UTF-8\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                     "xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\" width=\"40\" height=\"50\" viewBox=\"0 0 40 50\">"
                     "<image width=\"40\" height=\"50\" xlink:href=\"../art/crane1.jpg\"/><a xlink:href=\"#top\"><rect width=\"1\" "
                     "height=\"1\"/></a></svg>"});
    const fs::path source = tmp / "drawn.epub";
    flintmoor_test::write_zip(source, files);
    for (const char* command : {"epub3", "epub2"}) {
        SCOPED_TRACE(command);
        const fs::path work = tmp / command;
        fs::create_directories(work);
        const fs::path out = tmp / (std::string(command) + ".epub");
        auto run = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), command, source.string(), "-o", out.string()}, work);
        ASSERT_EQ(run.status, 0) << run.err;
        const Check check = epubcheck(out, work);
        EXPECT_TRUE(check.completed);
        EXPECT_EQ(check.errors.count("RSC-007"), 0u) << ::testing::PrintToString(check.lines);
    }
}
