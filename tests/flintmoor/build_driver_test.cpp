// The build driver's status lines and exit statuses, with scripted checks, writer and readback.
#include "build_driver.hpp"
#include "mobi/mobi_build.hpp"
#include "parallel.hpp"
#include "paths.hpp"
#include "epub_builder.hpp"

#include <TestSupport.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <sstream>

using namespace flintmoor;
using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

// Scripted stages that record what they were given.
struct Script {
    // The first four fields are set by a test before the run and steer the stages. The fields
    // after them are filled in by the stages and read once the run is over. Left as they are, the
    // first four let each stage succeed.
    std::vector<build::PreflightFinding> findings;
    std::optional<std::string> build_error;
    std::optional<std::string> readback_io_error;
    std::vector<std::string> p0_errors;

    int checks_run = 0;
    int builds = 0;
    // For an EPUB this path lies in the extraction folder, which is gone when the run returns, so
    // only the path can be looked at afterwards.
    fs::path checked_opf;
    bool source_present = false;
    std::size_t source_size = 0;
    std::size_t font_count = 0;
    build::BuildInputs seen_inputs;
    profile::ContentProfile seen_profile{};
    // Has to be noted while the build stage runs, because the driver removes the extracted files
    // before it returns.
    bool extracted_opf_existed_at_build = false;
    // Stays empty until self_check is called, so has_value() tells whether the driver got as far
    // as the readback.
    std::optional<mobi_check::ReadbackOptions> readback;

    // The stages keep pointers to this Script and to err, so both must outlive the returned
    // Services. run() and run_subcommand() hold them for the length of the call.
    build::Services services(std::ostream& err) {
        build::Services s;
        s.run_checks = [this](const profile::OpenedBook& book) {
            ++checks_run;
            checked_opf = book.opf_path;
            return findings;
        };
        s.build_mobi = [this, &err](const build::BuildRequest& r) -> std::expected<void, std::string> {
            ++builds;
            // Copied, since the request belongs to the driver and the test reads the inputs after
            // the run.
            seen_inputs = r.inputs;
            seen_profile = r.book.content_profile;
            source_present = r.epub_source.has_value();
            source_size = r.epub_source ? r.epub_source->size() : 0;
            font_count = r.fonts ? r.fonts->size() : 0;
            extracted_opf_existed_at_build = fs::exists(r.book.opf_path);
            // Written before the scripted failure, so this line is in err for failed builds as
            // well.
            err << "Detected book content, building KF8-only (.azw3)\n";
            if (build_error) return std::unexpected(*build_error);
            // Writes where the request says, not to the path the test chose: the driver moves the
            // file into place later. Tests recognise a finished build by these bytes.
            testsupport::writeFile(r.output, "BOOKMOBI");
            return {};
        };
        s.self_check = [this](const fs::path&, const mobi_check::ReadbackOptions& o)
            -> std::expected<mobi_check::ReadbackReport, std::string> {
            // The options are kept before an error is returned, so a readback that cannot run
            // still leaves them for the test.
            readback = o;
            if (readback_io_error) return std::unexpected(*readback_io_error);
            mobi_check::ReadbackReport r;
            // P0 errors are a successful readback with a bad result, so they travel in the report.
            // A returned error means that the check could not run at all, and the driver treats
            // the two differently.
            r.errors = p0_errors;
            r.passed = 7;
            return r;
        };
        s.report_readback = [&err](const fs::path& path, const mobi_check::ReadbackReport& r) -> std::expected<void, std::string> {
            if (r.errors.empty()) {
                err << "MOBI check: 7 P0 checks passed, 0 P1 warnings\n";
                return {};
            }
            // An error from here is what makes the driver print "Error: ", drop the new book and
            // return 1.
            return std::unexpected("MOBI readback check failed: " + std::to_string(r.errors.size()) +
                                   " P0 errors. Built MOBI at " + path.string() + " may be corrupted, not shipping.");
        };
        return s;
    }
};

struct Run {
    int status = -1;
    std::string out;
    std::string err;
};

Run run(const build::BuildInputs& in, Script& script) {
    std::ostringstream out, err;
    Run r;
    // The scripted stages and the driver write to the same err stream, so r.err holds the lines of
    // both in the order they were written.
    r.status = build::run_build(in, script.services(err), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

Run run_subcommand(const cli::Build& args, Script& script) {
    std::ostringstream out, err;
    Run r;
    // Goes in one step earlier than run(): the parsed switches still have to be turned into build
    // inputs, with the output path, the format and the notes about them.
    r.status = build::run_build_subcommand(args, script.services(err), out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Leaves two files in dir, book.opf and c1.xhtml, which tests that look for leftovers have to
// allow for. extra_meta goes into the metadata after the title and the creator.
fs::path write_opf_book(const fs::path& dir, const std::string& extra_meta = "") {
    testsupport::writeFile(dir / "c1.xhtml", flintmoor_test::xhtml("<p>Hello</p>"));
    testsupport::writeFile(dir / "book.opf",
                           flintmoor_test::opf_xml("<dc:title>Small Book</dc:title><dc:creator>A. Writer</dc:creator>" + extra_meta,
                                                   "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>",
                                                   "<itemref idref=\"c1\"/>"));
    return dir / "book.opf";
}

fs::path write_epub_book(const fs::path& path, const std::string& extra_meta = "") {
    flintmoor_test::write_zip(path, flintmoor_test::minimal_book("Small Book", extra_meta));
    return path;
}

// Each run that gets past the early refusals ends its standard output with a status line; tests
// compare the end of the output with these.
const char* kSuccess = "Info(prcgen):I1036: Mobi file built successfully\n";
const char* kE24000 = "Error(prcgen):E24000: Could not build Mobi file\n";

}  // namespace

TEST(BuildDriver, OpfInputValidatesBuildsAndReadsBack) {
    testsupport::TempDir dir;
    Script script;
    build::BuildInputs in;
    in.input = write_opf_book(dir.path());
    in.output = dir / "out.azw3";
    auto r = run(in, script);
    EXPECT_EQ(r.status, 0);
    // The whole text is compared, so the order counts: the heading, the totals, then the status
    // line.
    EXPECT_EQ(r.out, "Validating " + in.input.string() + " against Kindle Publishing Guidelines v2026.2\n"
                     "0 errors, 0 warnings, 0 info\n" + kSuccess);
    // Embedding is left at its default here, which is why an OPF input gets a note that there is
    // no EPUB to embed.
    EXPECT_EQ(r.err, "Note: EPUB source embedding skipped for non-EPUB input\n"
                     "Detected book content, building KF8-only (.azw3)\n"
                     "MOBI check: 7 P0 checks passed, 0 P1 warnings\n");
    EXPECT_FALSE(script.source_present);
    ASSERT_TRUE(script.readback.has_value());
    // The readback is told to look for the title and author of the source's own metadata, so a
    // book that lost them would be noticed.
    EXPECT_EQ(script.readback->expected_title.value_or(""), "Small Book");
    EXPECT_EQ(script.readback->expected_author.value_or(""), "A. Writer");
    EXPECT_FALSE(script.readback->comic);
    EXPECT_FALSE(script.readback->dictionary);
}

TEST(BuildDriver, EpubInputEmbedsSourceAndValidatesTheExtractedOpf) {
    flintmoor_test::ScopedTmpDir tmp;
    Script script;
    build::BuildInputs in;
    in.input = write_epub_book(tmp.work() / "book.epub");
    in.output = tmp.work() / "book.azw3";
    auto r = run(in, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.err, HasSubstr("SRCS: embedding " + std::to_string(fs::file_size(in.input)) + " bytes of EPUB source\n"));
    EXPECT_TRUE(script.source_present);
    EXPECT_EQ(script.source_size, fs::file_size(in.input));
    EXPECT_TRUE(script.extracted_opf_existed_at_build);
    EXPECT_EQ(script.checked_opf.filename(), "content.opf");
    // The OPF that is checked comes from a separate extraction folder, not from one made beside
    // the input.
    EXPECT_NE(script.checked_opf.parent_path().parent_path(), in.input.parent_path());
    EXPECT_THAT(r.out, HasSubstr("Validating " + script.checked_opf.string() + " against"));
    EXPECT_THAT(r.out, Not(HasSubstr("book.epub")));
    EXPECT_TRUE(r.out.ends_with(kSuccess));
    // The book and the output lie in tmp.work() and are not counted, so 0 means that the driver
    // cleaned up after itself.
    EXPECT_EQ(tmp.entries(), 0u) << "extraction folder left behind";
}

struct PreflightCase {
    const char* name;
    // The first number of a finding is its severity: 4 counts as an error, 3 as a warning and 2 as
    // info, while 1 is printed but left out of the totals.
    std::vector<build::PreflightFinding> findings;
    bool skip;
    const char* out_part;
    int status;
    int builds;
};

class Preflight : public ::testing::TestWithParam<PreflightCase> {};

// One body serves both outcomes, and the expected status picks the checks. The text for an abort
// names exactly one error, so a further aborting case needs one finding of severity 4 or a change
// here.
TEST_P(Preflight, ReportsAndDecides) {
    flintmoor_test::ScopedTmpDir tmp;
    Script script;
    script.findings = GetParam().findings;
    build::BuildInputs in;
    in.input = write_epub_book(tmp.work() / "book.epub");
    in.output = tmp.work() / "book.azw3";
    in.skip_validation = GetParam().skip;
    auto r = run(in, script);
    EXPECT_EQ(r.status, GetParam().status);
    EXPECT_EQ(script.builds, GetParam().builds);
    EXPECT_THAT(r.out, HasSubstr(GetParam().out_part));
    EXPECT_EQ(tmp.entries(), 0u);
    if (GetParam().status == 1) {
        EXPECT_THAT(r.err, HasSubstr("Build aborted: 1 validation errors. Run with --no-validate to skip.\n"));
        EXPECT_TRUE(r.out.ends_with(kE24000));
        // With the build stage not called, nothing may appear at the output path.
        EXPECT_FALSE(fs::exists(in.output));
    } else {
        EXPECT_TRUE(r.out.ends_with(kSuccess));
    }
}

// Expected parts run over several lines to pin down what follows what. In warnings_pass the
// severities 3, 2, 3 and 1 give 2 warnings and 1 info. In info_only_prints_nothing_more the status
// line follows the totals directly, with no "Validation passed" between them. The names become
// test names, so they hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, Preflight,
    ::testing::Values(
        PreflightCase{"one_error_aborts", {{4, "R4.2.1 error: no cover"}}, false,
                      "R4.2.1 error: no cover\n1 errors, 0 warnings, 0 info\n", 1, 0},
        PreflightCase{"skipped_builds_anyway", {{4, "R4.2.1 error: no cover"}}, true,
                      "Skipping KDP validation (--no-validate)\n", 0, 1},
        PreflightCase{"warnings_pass",
                      {{3, "w1"}, {2, "i1"}, {3, "w2"}, {1, "usage is not counted"}},
                      false, "w1\ni1\nw2\nusage is not counted\n0 errors, 2 warnings, 1 info\nValidation passed with 2 warnings\n", 0, 1},
        PreflightCase{"info_only_prints_nothing_more", {{2, "i1"}}, false, "0 errors, 0 warnings, 1 info\nInfo(prcgen)", 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BuildDriver, BuildErrorsMapToStatusLines) {
    struct Case {
        const char* error;
        const char* status_line;
    };
    // The driver has only the error text to go by: "too large" and "too big" both lead to E23026,
    // and other messages to the general E24000.
    for (const auto& c : {Case{"image decoder: image too large", "Error(prcgen):E23026: File too big\n"},
                          Case{"record is too big for PalmDB", "Error(prcgen):E23026: File too big\n"},
                          Case{"Embedded fonts are not supported for dictionaries", kE24000}}) {
        SCOPED_TRACE(c.error);
        flintmoor_test::ScopedTmpDir tmp;
        Script script;
        script.build_error = c.error;
        build::BuildInputs in;
        in.input = write_epub_book(tmp.work() / "book.epub");
        in.output = tmp.work() / "book.azw3";
        auto r = run(in, script);
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.err, HasSubstr(std::string("Error: ") + c.error + "\n"));
        EXPECT_TRUE(r.out.ends_with(c.status_line));
        // A failed build leaves nothing to read back, so self_check must not be called.
        EXPECT_FALSE(script.readback.has_value());
        EXPECT_EQ(tmp.entries(), 0u);
    }
}

TEST(BuildDriver, CorruptEpubCannotBeProcessed) {
    flintmoor_test::ScopedTmpDir tmp;
    Script script;
    build::BuildInputs in;
    in.input = tmp.work() / "broken.epub";
    testsupport::writeFile(in.input, "not a zip");
    in.output = tmp.work() / "broken.azw3";
    // With embedding off, the file is not read for the SRCS record, and the failure comes from
    // unpacking alone.
    in.embed_source = false;
    auto r = run(in, script);
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.err, HasSubstr("Error extracting EPUB: "));
    EXPECT_EQ(r.out, "Error(prcgen):E24000: Could not process input file\n");
    EXPECT_EQ(script.builds, 0);
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildDriver, PipeInputNeitherBlocksNorBuilds) {
    flintmoor_test::ScopedTmpDir tmp;
    Script script;
    build::BuildInputs in;
    in.input = tmp.work() / "pipe.epub";
    // A plain open of a FIFO for reading waits until a writer appears, and there is none. The test
    // would hang if any step opened the input without first looking at its type.
    ASSERT_EQ(mkfifo(in.input.c_str(), 0600), 0);
    in.output = tmp.work() / "pipe.azw3";
    auto r = run(in, script);
    EXPECT_EQ(r.status, 1);
    // Failing to read the source for embedding is only a warning; it is the extraction after it
    // that ends the run.
    EXPECT_THAT(r.err, HasSubstr("Warning: could not read EPUB for SRCS embedding: not a regular file\n"));
    EXPECT_THAT(r.err, HasSubstr("Error extracting EPUB: "));
    EXPECT_EQ(r.out, "Error(prcgen):E24000: Could not process input file\n");
    EXPECT_EQ(script.builds, 0);
}

// Entries of a folder other than the named ones.
std::vector<std::string> others(const fs::path& dir, const std::set<std::string>& known) {
    // A directory iterator promises no order, so the result suits a comparison with an empty list,
    // as the callers make, and not one with several names.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (!known.contains(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

// The book is written beside the output under a temporary name and moved into place only after a clean
// readback: a failed build or readback leaves nothing (and an older file at the output stays as it was).
TEST(BuildDriver, FailuresLeaveNoOutput) {
    struct Case {
        const char* name;
        std::optional<std::string> build_error;
        std::vector<std::string> p0_errors;
        bool older_file;
        // A status of 0 also means that the output must hold the new bytes; otherwise the older
        // file, or none, is expected.
        int status;
    };
    for (const auto& c : {Case{"readback P0 error", std::nullopt, {"EXTH 503 missing"}, false, 1},
                          Case{"readback P0 error over an older book", std::nullopt, {"EXTH 503 missing"}, true, 1},
                          Case{"build error", "record is too big", {}, false, 1},
                          Case{"success over an older book", std::nullopt, {}, true, 0}}) {
        SCOPED_TRACE(c.name);
        testsupport::TempDir dir;
        Script script;
        script.build_error = c.build_error;
        script.p0_errors = c.p0_errors;
        build::BuildInputs in;
        in.input = write_opf_book(dir.path());
        in.output = dir / "out.azw3";
        if (c.older_file) testsupport::writeFile(in.output, "older book");
        auto r = run(in, script);
        EXPECT_EQ(r.status, c.status);
        // The three names are the source files and the output itself, so anything else would be a
        // temporary file left behind.
        EXPECT_EQ(others(dir.path(), {"book.opf", "c1.xhtml", "out.azw3"}), std::vector<std::string>{});
        if (c.status == 0) {
            EXPECT_EQ(testsupport::readFile(in.output), "BOOKMOBI");
            continue;
        }
        // "record is too big" gives the E23026 line, while a readback failure gives the general
        // one.
        EXPECT_TRUE(r.out.ends_with(c.build_error ? "Error(prcgen):E23026: File too big\n" : kE24000));
        EXPECT_EQ(fs::exists(in.output) ? testsupport::readFile(in.output) : "<none>", c.older_file ? "older book" : "<none>");
        if (!c.p0_errors.empty()) {
            // The message names the final output path, not the temporary name under which the
            // checked file was written.
            EXPECT_THAT(r.err, HasSubstr("Error: MOBI readback check failed: 1 P0 errors. Built MOBI at " + in.output.string() +
                                         " may be corrupted, not shipping.\n"));
        }
    }
}

// The real writer on a disk that fills up: the build fails naming the cause, the older book at the output stays
// and no temporary file is left beside it; with room, the output is the only new file.
TEST(BuildDriver, FullDiskKeepsTheOlderBookAndLeavesNoTemporaries) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    const fs::path disk = tmp.work() / "disk";
    fs::create_directories(disk);
    // Mounting needs privileges that an ordinary user or a container may not have, so the test is
    // skipped there and does not fail.
    if (::mount("tmpfs", disk.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=512k") != 0)
        GTEST_SKIP() << "cannot mount a small disk here";
    // Unmounts on each way out of the test, a failed ASSERT included. It is declared after tmp and
    // so destroyed before it, which takes the disk away before tmp itself goes. MNT_DETACH works
    // even while something on the disk is still open.
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{disk};
    build::BuildInputs in;
    in.input = testsupport::sampleBook("wasteland.epub");
    in.skip_validation = true;
    in.output = disk / "book.azw3";
    std::ostringstream out, err;
    // The first build has room. It shows that the book fits on the empty disk and gives the size
    // used below.
    ASSERT_EQ(build::run_build(in, build::default_services(), out, err), 0) << err.str();
    EXPECT_EQ(others(disk, {"book.azw3"}), std::vector<std::string>{});
    const std::string built = testsupport::readFile(in.output);

    testsupport::writeFile(in.output, "older book");
    const int fd = ::open((disk / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const std::string block(4096, 'x');
    // Each write adds 4096 bytes until the disk is full and write returns -1 or 0.
    while (::write(fd, block.data(), block.size()) > 0) {}
    ::close(fd);
    // Gives back half the size of the finished book: for a book of 200,000 bytes about 100,000
    // become free. The writer can then start its file but cannot finish it, so it fails in the
    // middle of the output and not at the first byte.
    fs::resize_file(disk / "filler", fs::file_size(disk / "filler") - built.size() / 2);
    std::ostringstream out2, err2;
    EXPECT_EQ(build::run_build(in, build::default_services(), out2, err2), 1);
    // This is the system's text for ENOSPC, so the cause has to come through from the failed write
    // to the user.
    EXPECT_THAT(err2.str(), HasSubstr("No space left on device"));
    EXPECT_EQ(testsupport::readFile(in.output), "older book");
    EXPECT_EQ(others(disk, {"book.azw3", "filler"}), std::vector<std::string>{});
    EXPECT_EQ(tmp.entries(), 0u) << "extraction folder left behind";
}

// An output that is the input itself, however it is spelt, is refused before anything is read or written.
TEST(BuildDriver, RefusesToWriteOverTheInput) {
    testsupport::TempDir dir;
    const auto book = write_epub_book(dir / "sub" / "book.epub");
    fs::create_symlink(book, dir / "link.epub");
    // A hard link has a path of its own and nothing to resolve, so comparing paths, even canonical
    // ones, would miss it. The files themselves have to be compared.
    fs::create_hard_link(book, dir / "hard.epub");
    const auto original = testsupport::readFile(book);
    for (const auto& output : {book, dir / "sub" / ".." / "sub" / "book.epub", dir / "link.epub", dir / "hard.epub"}) {
        SCOPED_TRACE(output.string());
        Script script;
        build::BuildInputs in;
        in.input = book;
        in.output = output;
        auto r = run(in, script);
        EXPECT_EQ(r.status, 1);
        // The message repeats the output as the user spelt it, not in its resolved form.
        EXPECT_EQ(r.err, "Error: the output " + output.string() + " is the input file; choose another output path\n");
        // Not even the "Validating" heading is printed, so the refusal comes before the input is
        // looked at.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(script.builds, 0);
        EXPECT_EQ(testsupport::readFile(book), original);
    }
    // Through the other side of the link too.
    Script script;
    build::BuildInputs in;
    // The reverse case: the input is the symbolic link and the output is the real file, which a
    // replaced output would destroy just the same.
    in.input = dir / "link.epub";
    in.output = book;
    EXPECT_EQ(run(in, script).status, 1);
    EXPECT_EQ(script.builds, 0);
}

TEST(BuildDriver, ReadbackThatCannotRunIsAWarning) {
    testsupport::TempDir dir;
    Script script;
    // Makes self_check return an error instead of a report, so nothing is known to be wrong with
    // the book.
    script.readback_io_error = "No such file or directory";
    build::BuildInputs in;
    in.input = write_opf_book(dir.path());
    in.output = dir / "out.azw3";
    auto r = run(in, script);
    // The book is kept and the run succeeds, in contrast to a readback that did run and found P0
    // errors.
    EXPECT_EQ(r.status, 0);
    EXPECT_THAT(r.err, HasSubstr("Warning: MOBI post-build check could not run: No such file or directory\n"));
    EXPECT_TRUE(r.out.ends_with(kSuccess));
}

TEST(BuildDriver, BrokenOpfWarnsThenFailsTheBuild) {
    for (bool skip : {false, true}) {
        SCOPED_TRACE(skip);
        testsupport::TempDir dir;
        Script script;
        build::BuildInputs in;
        in.input = dir / "missing.opf";
        in.output = dir / "out.azw3";
        in.skip_validation = skip;
        in.embed_source = false;
        auto r = run(in, script);
        // The expected wording is taken from the loader itself, given the same missing file, so
        // the test does not depend on how the message is phrased. Calling error() is valid only
        // because the load is certain to fail.
        auto load_error = opf::load_package(in.input).error();
        EXPECT_EQ(r.status, 1);
        // The checks need an opened book, so they are not called even when validation is on.
        EXPECT_EQ(script.checks_run, 0);
        EXPECT_EQ(script.builds, 0);
        if (skip) {
            EXPECT_EQ(r.out, std::string("Skipping KDP validation (--no-validate)\n") + kE24000);
            EXPECT_EQ(r.err, "Error: " + load_error + "\n");
        } else {
            EXPECT_EQ(r.out, "Validating " + in.input.string() + " against Kindle Publishing Guidelines v2026.2\n" + kE24000);
            // With validation on, the same load error appears twice: first as a warning from the
            // pre-flight step, then as the error that ends the build.
            EXPECT_EQ(r.err, "Warning: could not parse OPF for pre-flight validation (" + in.input.string() + "): " + load_error +
                                 "\nError: " + load_error + "\n");
        }
    }
}

TEST(BuildDriver, FontsAreInspectedFirst) {
    testsupport::TempDir dir;
    Script script;
    build::BuildInputs in;
    in.input = write_opf_book(dir.path());
    in.output = dir / "out.azw3";
    in.embed_fonts = {dir / "missing.ttf"};
    auto r = run(in, script);
    EXPECT_EQ(r.status, 1);
    // The font error is the first thing on err and standard output is empty, so the fonts are
    // looked at before validation starts.
    EXPECT_THAT(r.err, ::testing::StartsWith("Error: cannot read font"));
    EXPECT_EQ(r.out, "");

    // This file exists, so the run gets past the missing-file error, and the message is then about
    // the empty family name and not about the file.
    in.embed_fonts = {dir / "c1.xhtml"};
    in.font_family = "";
    r = run(in, script);
    EXPECT_EQ(r.err, "Error: --font-family must not be empty\n");
    EXPECT_EQ(script.builds, 0);
}

TEST(BuildDriver, DictionaryExpectationsAndProfile) {
    testsupport::TempDir dir;
    Script script;
    build::BuildInputs in;
    // Only the output language is given. That is enough for the readback to expect a dictionary,
    // but not for the profile to change.
    in.input = write_opf_book(dir.path(), "<x-metadata><DictionaryOutLanguage>fr</DictionaryOutLanguage></x-metadata>");
    in.output = dir / "out.mobi";
    run(in, script);
    ASSERT_TRUE(script.readback.has_value());
    EXPECT_TRUE(script.readback->dictionary);
    EXPECT_EQ(script.seen_profile, profile::ContentProfile::Reflowable);  // only DictionaryInLanguage decides the profile
}

// ---------------------------------------------------------------------------------------------
// The build subcommand's preparation

TEST(BuildSubcommand, CopierCall) {
    flintmoor_test::ScopedTmpDir tmp;
    Script script;
    cli::Build args;
    args.input = write_epub_book(tmp.work() / "book.epub");
    // The output has two dots in its name, and the whole name must be kept as given.
    args.output = tmp.work() / "dest" / "book.partial.mobi";
    fs::create_directories(args.output->parent_path());
    args.legacy_mobi = true;
    args.no_embed_source = true;
    args.no_validate = true;
    auto r = run_subcommand(args, script);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string("Skipping KDP validation (--no-validate)\n") + kSuccess);
    // The remark on the dual format comes from the subcommand's preparation, so it stands before
    // anything the driver or the stages write.
    EXPECT_TRUE(r.err.starts_with("Building dual-format MOBI7+KF8 (.mobi). Modern Kindles prefer KF8-only .azw3. Drop "
                                  "--legacy-mobi to use the modern default.\n"));
    // With --no-embed-source there is neither an embedding line nor a note about skipping it.
    EXPECT_THAT(r.err, Not(HasSubstr("SRCS")));
    EXPECT_THAT(r.err, Not(HasSubstr("Warning")));
    EXPECT_TRUE(fs::exists(*args.output));
    // --legacy-mobi reaches the driver as the kf8_only option being off.
    EXPECT_FALSE(script.seen_inputs.options.kf8_only);
    EXPECT_FALSE(script.seen_inputs.embed_source);
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildSubcommand, FormatAndOutputPath) {
    struct Case {
        const char* name;
        const char* input;  // file name in the work folder
        bool dictionary;
        bool legacy_mobi;
        bool mobi_ext;
        bool kf8_only;
        const char* output;  // -o, or "" for none
        const char* expected_output;
        bool expect_kf8_only;
        const char* err_part;  // "" for none
        // Must not be empty: each string contains the empty string, so Not(HasSubstr("")) would
        // fail for any output. err_part differs in that an empty value skips its check.
        const char* err_absent;
    };
    // Without -o the output takes the input's path with a new extension: .azw3 for KF8-only, .mobi
    // for dual builds and dictionaries, so "Book.EPUB" becomes "Book.azw3". A name given with -o
    // stays as it is, and "out.MOBI" does not switch the format, it only brings a warning. A
    // dictionary is built as dual without any switch.
    const Case cases[] = {
        {"upper_case_epub", "Book.EPUB", false, false, false, false, "", "Book.azw3", true, "", "Building dual"},
        {"dictionary_opf", "dict.opf", true, false, false, false, "", "dict.mobi", false, "", "implicit"},
        {"dictionary_legacy", "dict.opf", true, true, false, false, "", "dict.mobi", false,
         "Note: --legacy-mobi is implicit for dictionary builds (dictionaries always use MOBI7 INDX).\n", "Building dual"},
        {"dictionary_epub", "dict.epub", true, false, false, false, "", "dict.mobi", false, "", "Warning"},
        {"kf8_into_mobi_name", "book.opf", false, false, false, false, "out.MOBI", "out.MOBI", true,
         "Warning: writing KF8-only bytes to ", "Building dual"},
        {"mobi_ext", "book.opf", false, false, true, false, "", "book.mobi", false,
         "Warning: --mobi-ext is deprecated and now builds the same dual MOBI7+KF8 as --legacy-mobi.", "Building dual"},
        {"legacy_and_mobi_ext", "book.opf", false, true, true, false, "", "book.mobi", false, "Building dual-format", "deprecated"},
        {"kf8_only_note", "book.opf", false, false, false, true, "", "book.azw3", true,
         "Note: --kf8-only is now the default for non-dictionary builds and has no effect.", "Warning"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        flintmoor_test::ScopedTmpDir tmp;
        const std::string meta =
            c.dictionary ? "<x-metadata><DictionaryInLanguage>en</DictionaryInLanguage></x-metadata>" : "";
        fs::path input = tmp.work() / c.input;
        // The extension is compared without regard to case, so "Book.EPUB" is written as a real
        // EPUB here.
        if (paths::has_extension(input, "epub")) {
            write_epub_book(input, meta);
        } else {
            auto written = write_opf_book(tmp.work(), meta);
            // Only the OPF is renamed. c1.xhtml stays in the same folder, so the relative link to
            // it still works. Where the input is called book.opf already, the rename changes
            // nothing.
            fs::rename(written, input);
        }
        Script script;
        cli::Build args;
        args.input = input;
        if (*c.output) args.output = tmp.work() / c.output;
        args.legacy_mobi = c.legacy_mobi;
        args.mobi_ext = c.mobi_ext;
        args.kf8_only = c.kf8_only;
        args.no_validate = true;
        auto r = run_subcommand(args, script);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(script.seen_inputs.output, tmp.work() / c.expected_output);
        EXPECT_EQ(script.seen_inputs.options.kf8_only, c.expect_kf8_only);
        // Checked only when the case names a text to look for.
        if (*c.err_part) EXPECT_THAT(r.err, HasSubstr(c.err_part));
        EXPECT_THAT(r.err, Not(HasSubstr(c.err_absent)));
        EXPECT_EQ(tmp.entries(), 0u);
    }
}

TEST(BuildSubcommand, OptionsReachTheDriver) {
    testsupport::TempDir dir;
    Script script;
    cli::Build args;
    args.input = write_opf_book(dir.path());
    args.no_compress = args.headwords_only = args.include_cmet = args.no_hd_images = args.creator_tag = true;
    args.no_kindle_limits = args.no_self_check = args.force_user_fonts = true;
    args.doc_type = "EBOK";
    // Surrounding spaces and upper case are accepted in the value, and "off" below has to count as
    // false although the variable is set.
    setenv("FLINTMOOR_STRICT_ACCENTS", " Yes ", 1);
    setenv("FLINTMOOR_FOLD_ACCENTS", "off", 1);
    auto r = run_subcommand(args, script);
    // Removed before the checks, so that the variables cannot reach later tests in the same
    // process.
    unsetenv("FLINTMOOR_STRICT_ACCENTS");
    unsetenv("FLINTMOOR_FOLD_ACCENTS");
    EXPECT_EQ(r.status, 0) << r.err;
    const auto& in = script.seen_inputs;
    EXPECT_TRUE(in.options.no_compress && in.options.headwords_only && in.options.include_cmet && in.options.no_hd_images && in.options.creator_tag);
    // The switches that begin with "no" arrive turned round: no_kindle_limits sets kindle_limits
    // to false, and no_self_check does the same to self_check.
    EXPECT_FALSE(in.options.kindle_limits);
    EXPECT_FALSE(in.options.self_check);
    EXPECT_TRUE(in.options.force_user_fonts);
    EXPECT_TRUE(in.embed_source);
    EXPECT_EQ(in.options.doc_type.value_or(""), "EBOK");
    EXPECT_TRUE(in.options.strict_accents);
    EXPECT_FALSE(in.options.fold_accents);
}

TEST(BuildSubcommand, UnknownDocTypeStopsBeforeBuilding) {
    testsupport::TempDir dir;
    Script script;
    cli::Build args;
    args.input = write_opf_book(dir.path());
    args.doc_type = "Mobi";
    auto r = run_subcommand(args, script);
    EXPECT_EQ(r.status, 1);
    // "Mobi" is shown as 'mobi', so the value is put in lower case before it is compared with the
    // three known types.
    EXPECT_EQ(r.err, "Error: unknown --doc-type 'mobi' (expected 'none', 'ebok' or 'pdoc')\n");
    // The type is checked during preparation, before the driver has printed its first line.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(script.builds, 0);
}

// ---------------------------------------------------------------------------------------------
// The legacy argument form

TEST(LegacyForm, BuildsDualWithItsOwnSwitches) {
    struct Case {
        const char* name;
        std::vector<std::string> args;  // after the book path
        const char* expected_output;    // relative to the book's folder, or absolute when starting with '/'
        bool validated;
        bool self_check;
    };
    flintmoor_test::ScopedTmpDir tmp;
    auto book = write_epub_book(tmp.work() / "books" / "Novel.EPUB");
    // A named string and not a temporary, because one of the cases keeps a pointer to its
    // characters for the whole loop.
    const std::string abs_out = (tmp.work() / "elsewhere.mobi").string();
    // In locale_swallows_the_o, -locale takes "-o" as its value, so "out.mobi" is a stray word and
    // the default name stands. A final -o without a value is ignored. Switches in another case are
    // ignored too, so validation and self-check stay on. The last case shows that one or two
    // dashes will do and that stray words do no harm.
    const Case cases[] = {
        {"defaults", {}, "Novel.mobi", true, true},
        {"bare_output_name_lands_beside_the_book", {"-o", "out.mobi"}, "out.mobi", true, true},
        {"absolute_output_name", {"-o", abs_out}, abs_out.c_str(), true, true},
        {"locale_skips_its_value", {"-locale", "en", "-o", "out.mobi"}, "out.mobi", true, true},
        {"locale_swallows_the_o", {"-locale", "-o", "out.mobi"}, "Novel.mobi", true, true},
        {"trailing_o_is_ignored", {"-o"}, "Novel.mobi", true, true},
        {"second_o_wins", {"-o", "a.mobi", "-o", "b.mobi"}, "b.mobi", true, true},
        {"switches_are_case_sensitive", {"-No_Validate", "-NO_SELF_CHECK"}, "Novel.mobi", true, true},
        {"no_validate_and_self_check", {"-no_validate", "--no-self-check", "-c2", "stray"}, "Novel.mobi", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The list begins with the book path; parse_legacy is not given a program name.
        std::vector<std::string> argv{book.string()};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto legacy = cli::parse_legacy(argv);
        Script script;
        auto r = run(build::legacy_inputs(legacy), script);
        EXPECT_EQ(r.status, 0) << r.err;
        // A bare name after -o is placed in the book's folder and not in the current one; only an
        // absolute path is taken as it is.
        fs::path expected = c.expected_output[0] == '/' ? fs::path(c.expected_output) : book.parent_path() / c.expected_output;
        EXPECT_EQ(script.seen_inputs.output, expected);
        EXPECT_TRUE(fs::exists(expected));
        EXPECT_FALSE(script.seen_inputs.options.kf8_only);
        EXPECT_TRUE(script.seen_inputs.embed_source);
        EXPECT_TRUE(script.seen_inputs.options.kindle_limits);
        EXPECT_FALSE(script.seen_inputs.options.doc_type.has_value());
        EXPECT_EQ(script.seen_inputs.options.self_check, c.self_check);
        // Counting the calls shows whether validation really ran, which the option alone would
        // not.
        EXPECT_EQ(script.checks_run, c.validated ? 1 : 0);
        EXPECT_THAT(r.err, HasSubstr("SRCS: embedding"));
        // The legacy form builds the dual format by default, so it gives no remark on it, unlike
        // the subcommand with --legacy-mobi.
        EXPECT_THAT(r.err, Not(HasSubstr("Building dual-format")));
        EXPECT_THAT(r.err, Not(HasSubstr("Warning")));
        EXPECT_EQ(tmp.entries(), 0u);
    }
}

TEST(LegacyForm, AccentFlagsFromSwitchesAndEnvironment) {
    setenv("FLINTMOOR_STRICT_ACCENTS", "1", 1);
    // Cleared in case the surrounding environment sets it; fold_accents must come from the switch
    // alone.
    unsetenv("FLINTMOOR_FOLD_ACCENTS");
    auto legacy = cli::parse_legacy(std::vector<std::string>{"book.opf", "-fold_accents"});
    // Unset before legacy_inputs is called, and strict_accents is still expected to be on, so
    // parse_legacy must be the step that reads the environment.
    unsetenv("FLINTMOOR_STRICT_ACCENTS");
    auto in = build::legacy_inputs(legacy);
    EXPECT_TRUE(in.options.strict_accents);
    EXPECT_TRUE(in.options.fold_accents);
    // The input has no folder, so the output stays a bare relative name.
    EXPECT_EQ(in.output, fs::path("book.mobi"));
}

TEST(LegacyForm, ProgramPrintsTheC2NoteForEachSwitch) {
    testsupport::TempDir dir;
    auto opf_path = write_opf_book(dir.path());
    // Runs the built program itself, since the note is looked for in its own error output and not
    // in that of the scripted stages. -c2 is given twice, once on each side of another switch.
    auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), opf_path.string(), "-c2",
                                          "-no_validate", "-c2", "-o", "out.mobi"},
                                         dir.path());
    const std::string note = "note: -c2 asks for HUFF/CDIC compression.";
    std::size_t count = 0;
    // Each search starts one character after the last hit, so the loop ends with the number of
    // times the note was printed.
    for (auto pos = r.err.find(note); pos != std::string::npos; pos = r.err.find(note, pos + 1)) ++count;
    EXPECT_EQ(count, 2u) << r.err;
    EXPECT_TRUE(r.out.starts_with("Skipping KDP validation (--no-validate)\n")) << r.out;
}

// The writer tells when it has read the book, and the extraction folder goes from then on, while the output is
// written and flushed. Taking the folder away at that very moment changes nothing in any sample book's file,
// KF8-only (dual for the smaller books, whose images the MOBI7 half reads again), and leaves no folder behind.
TEST(BuildDriver, WriterReadsNothingOfTheBookOnceItSaysItIsDone) {
    TOMERY_REQUIRE_FIXTURES();
    // Fixes the time that goes into the files; without it two builds of one book could differ by
    // their dates alone.
    flintmoor_test::ScopedEnv date("SOURCE_DATE_EPOCH", "1700000000");
    std::vector<fs::path> books;
    for (const auto& e : fs::directory_iterator(testsupport::fixturesDir() / "books"))
        if (e.path().extension() == ".epub") books.push_back(e.path());
    books.push_back(testsupport::fixturesDir() / "covers/se-jekyll-and-hyde.epub");
    // Guards against a fixtures folder that is nearly empty, with which the loop below would pass
    // without testing much.
    ASSERT_GE(books.size(), 10u);
    for (const auto& book : books)
        for (const bool kf8_only : {true, false}) {
            // The dual build is left out for books over 300,000 bytes; they are built as KF8-only.
            if (!kf8_only && fs::file_size(book) > 300'000) continue;
            SCOPED_TRACE(book.filename().string() + (kf8_only ? " azw3" : " mobi"));
            flintmoor_test::ScopedTmpDir tmp;
            build::BuildInputs in;
            in.input = book;
            in.skip_validation = true;
            in.options.kf8_only = kf8_only;
            // Indexed by take_away: files[0] comes from the ordinary run and files[1] from the run
            // that loses its folder early.
            std::string files[2];
            for (const bool take_away : {false, true}) {
                in.output = tmp.work() / (take_away ? "early.out" : "plain.out");
                auto services = build::default_services();
                int told = 0;
                // Wraps the real writer and leaves the other services alone. The original function
                // is moved into the lambda's own capture, so assigning the wrapper to the same
                // member does not lose it.
                services.build_mobi = [real = services.build_mobi, take_away, &told](const build::BuildRequest& r) {
                    // The request is const, so a copy carries the replaced callback. The callback
                    // refers to r and told, which is sound because the writer calls it before
                    // real() returns.
                    build::BuildRequest request = r;
                    request.inputs_read = [&, folder = r.book.package.root_dir] {
                        ++told;
                        // Deletes the folder on the spot, in place of the driver's own callback.
                        // The ordinary run passes the call on to that callback, so its clean-up
                        // works as usual.
                        if (take_away) fs::remove_all(folder);
                        else r.inputs_read();
                    };
                    return real(request);
                };
                std::ostringstream out, err;
                ASSERT_EQ(build::run_build(in, services, out, err), 0) << err.str();
                // The writer must report exactly once: with no report the early run would prove
                // nothing.
                EXPECT_EQ(told, 1);
                EXPECT_EQ(tmp.entries(), 0u) << "extraction folder left behind";
                files[take_away] = testsupport::readFile(in.output);
            }
            EXPECT_FALSE(files[0].empty());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing two whole books.
            EXPECT_TRUE(files[0] == files[1]) << "the file changed when the folder went early";
        }
}

// A small book is built on the calling thread without the thread pool; its file is the same as the pool's, KF8-only
// and dual.
TEST(BuildDriver, SerialBuildMatchesThePool) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedEnv date("SOURCE_DATE_EPOCH", "1700000000");
    flintmoor_test::ScopedTmpDir tmp;
    for (const char* name : {"hefty-water.epub", "trees.epub", "kusamakura-japanese-vertical-writing.epub"}) {
        // Each book is opened once and the same package serves its four builds, so a difference
        // between files cannot come from unpacking it again.
        auto opened = build::open_input(testsupport::sampleBook(name));
        ASSERT_TRUE(opened.book) << opened.book.error();
        for (const bool kf8_only : {true, false}) {
            SCOPED_TRACE(std::string(name) + (kf8_only ? " azw3" : " mobi"));
            BuildOptions options;
            options.kf8_only = kf8_only;
            std::string files[2];
            for (const bool serial : {false, true}) {
                const fs::path out = tmp.work() / (serial ? "serial.out" : "pool.out");
                // A new std::expected<void, ...> counts as success, so the check below means
                // something only because both branches call the lambda that assigns it.
                std::expected<void, std::string> built;
                auto build = [&] { built = mobi::build_mobi(opened.book->package, out, options); };
                if (serial) {
                    // Works through its lifetime: the build has to run inside this block, before
                    // scope is destroyed.
                    parallel::Serial scope;
                    build();
                } else {
                    // An arena of four slots lets up to four threads share the work, whatever the
                    // default for this machine. execute returns only when the build is done, so
                    // the result can be read right after it.
                    tbb::task_arena(4).execute(build);
                }
                ASSERT_TRUE(built) << built.error();
                files[serial] = testsupport::readFile(out);
            }
            // The pool may finish its pieces in any order, so equal bytes mean that the order of
            // finishing does not reach the file.
            EXPECT_TRUE(files[0] == files[1]) << "the serial build wrote another file";
        }
    }
}
