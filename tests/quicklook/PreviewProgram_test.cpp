// tomery-preview as a program: the pages it writes against golden files, the files it refuses and how, its time
// limit, and its desktop entry.
#include "TomeryQuickLook/PreviewDeadline.hpp"

#include "AppTestSupport.hpp"
#include "PreviewTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const fs::path program = testsupport::builtProgram("tomery-preview");
const fs::path goldenFolder = testsupport::sourceDir() / "tests" / "quicklook" / "data";

// The locale is set through the environment because the program has no argument for it, and the
// golden pages contain language names. Callers check `finished` before they look at the exit code
// or the output.
apptest::ProgramRun preview(const std::vector<std::string>& arguments) {
    return apptest::runProgram(program, arguments, 30s, {"LC_ALL=en_US.UTF-8", "LANG=en_US.UTF-8"});
}

// Keeps what the program wrote beside the other test artifacts, for a look when it differs.
void keep(const std::string& name, const std::string& page) {
    const fs::path folder = testsupport::buildDir() / "test-artifacts";
    fs::create_directories(folder);
    testsupport::writeFile(folder / name, page);
}

class PreviewProgram : public apptest::AppTest {};

TEST_F(PreviewProgram, WritesPagesEqualToTheGoldenFiles) {
    TOMERY_REQUIRE_FIXTURES();
    // The metadata below has no dc:title, so the page has to fall back to the name of this file.
    const fs::path untitled = folder / "Untitled Voyage.epub";
    // The description is HTML escaped inside XML, so it is decoded twice: "&amp;amp;" becomes
    // "&amp;" when the package is parsed and a plain ampersand when the HTML is read.
    testsupport::writeFile(untitled, previewtest::epub("<dc:creator>Mara Quellin</dc:creator>"
                                                       "<dc:creator>Ivo Brand</dc:creator>"
                                                       "<dc:publisher>Tide &amp; Sons</dc:publisher>"
                                                       "<dc:date>1931-05-02</dc:date><dc:language>en</dc:language>"
                                                       "<dc:subject>sea</dc:subject><dc:subject>\"storms\"</dc:subject>"
                                                       "<meta name=\"calibre:series\" content=\"Tides\"/>"
                                                       "<meta name=\"calibre:series_index\" content=\"2.5\"/>"
                                                       "<dc:description>&lt;p&gt;A voyage &amp;amp; its "
                                                       "&lt;i&gt;ends&lt;/i&gt;.&lt;/p&gt;&lt;p&gt;Two.&lt;/p&gt;"
                                                       "</dc:description>"));
    const std::vector<std::pair<fs::path, std::string>> books = {
        {testsupport::sampleBook("childrens-literature.epub"), "childrens-literature.html"},
        {testsupport::sampleBook("hefty-water.epub"), "hefty-water.html"},
        {untitled, "untitled-voyage.html"},
    };
    for (const auto& [book, golden] : books) {
        SCOPED_TRACE(golden);
        const auto run = preview({"--html", book.string()});
        ASSERT_TRUE(run.finished);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        // Saved under the golden file's name with a prefix, such as preview-hefty-water.html, so
        // the two can be compared directly.
        keep("preview-" + golden, run.out);
        // The comparison is byte for byte, so an intended change to the page's markup needs new
        // golden files as well.
        EXPECT_EQ(run.out, testsupport::readFile(goldenFolder / golden));
    }
}

TEST_F(PreviewProgram, RefusesWhatIsNoEPUBWithTheReadersError) {
    TOMERY_REQUIRE_FIXTURES();
    testsupport::writeFile(folder / "fake.epub", "This is no ZIP archive, whatever its name says.\n");
    testsupport::writeFile(folder / "notes.txt", "Plain notes.\n");
    // The pipe is created without a writer; opening it for reading in the usual blocking way would
    // wait for one.
    ASSERT_EQ(mkfifo((folder / "pipe.epub").c_str(), 0600), 0);
    const std::string notAZip = "tomery-preview: The file is not a ZIP archive.\n";
    const std::vector<std::pair<fs::path, std::string>> files = {
        {folder / "fake.epub", notAZip},
        {folder / "notes.txt", notAZip},
        {testsupport::sampleKindleFile("sample-cp1252.mobi"), notAZip},
        {folder / "absent.epub", "tomery-preview: The book file can't be read: No such file or directory.\n"},
    };
    for (const auto& [file, message] : files) {
        // Both modes must refuse a file in the same way: exit code 1, the message on standard
        // error, and nothing on standard output that a caller could take for a page.
        for (const bool html : {true, false}) {
            SCOPED_TRACE(file.filename().string() + (html ? " --html" : ""));
            const auto run = html ? preview({"--html", file.string()}) : preview({file.string()});
            ASSERT_TRUE(run.finished);
            EXPECT_EQ(run.exitCode, 1);
            EXPECT_EQ(run.err, message);
            EXPECT_EQ(run.out, "");
        }
    }
    // A pipe is no file to read: refused at once instead of waiting for a writer.
    const auto pipe = preview({"--html", (folder / "pipe.epub").string()});
    // A program stuck on the pipe would run into the 30 second limit and fail here.
    ASSERT_TRUE(pipe.finished);
    EXPECT_EQ(pipe.exitCode, 1);
    EXPECT_TRUE(pipe.err.starts_with("tomery-preview: ")) << pipe.err;

    // No arguments, an option without a file, an unknown option and two files are all wrong usage.
    // They give exit code 2, which keeps them apart from the 1 of a refused file.
    for (const auto& arguments : std::vector<std::vector<std::string>>{{}, {"--html"}, {"--thumbnail", "a.epub"},
                                                                        {"a.epub", "b.epub"}}) {
        const auto run = preview(arguments);
        EXPECT_EQ(run.exitCode, 2);
        EXPECT_EQ(run.err, "usage: tomery-preview [--html] FILE\n");
    }
}

TEST(PreviewDeadline, EndsTheProcessWhenTheWorkOutlastsIt) {
    // In this style the child runs the test binary afresh instead of only forking, which matters
    // when threads are involved.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The sleep of 10 seconds is far longer than the 50 ms limit, so the child can exit with code
    // 1 only if the deadline ends it. The anchored pattern also demands that the message is all it
    // writes to standard error.
    EXPECT_EXIT(
        {
            tomery::quicklook::PreviewDeadline deadline(50ms, "tomery-preview: too late\n");
            std::this_thread::sleep_for(10s);
        },
        ::testing::ExitedWithCode(1), "^tomery-preview: too late\n$");
    {
        // This deadline lives in the test process itself and is destroyed at once; if it fired, it
        // would end the whole test run as it ended the child above.
        tomery::quicklook::PreviewDeadline deadline(10s, "never written\n");
    }
    SUCCEED() << "a deadline left in time ends its watch without waiting out the limit";
}

TEST(PreviewDesktopEntry, ValidatesAndOpensEPUBsWithThePreview) {
    const fs::path entry = testsupport::sourceDir() / "TomeryQuickLook" / "org.quennet.tomery.preview.desktop";
    // A negative result means that the tool could not be run, and then the test is skipped rather
    // than failed.
    if (testsupport::runQuietly({"desktop-file-validate", "--help"}) < 0) GTEST_SKIP() << "no desktop-file-validate";
    EXPECT_EQ(testsupport::runQuietly({"desktop-file-validate", entry.string()}), 0);
    const std::string text = testsupport::readFile(entry);
    // The newlines on both sides make each text match a complete line, so a longer value or a
    // commented-out key doesn't count. The %f hands over a single file, which fits the one FILE
    // the program accepts.
    for (const auto* line : {"\nExec=tomery-preview %f\n", "\nNoDisplay=true\n", "\nMimeType=application/epub+zip;\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
