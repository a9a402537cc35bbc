// The converter program building sample books end to end: the real checks, writer and readback.
#include "epub_builder.hpp"

#include <TestSupport.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <fstream>

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
// Ends with a newline and is compared against the end of standard output, so a build that prints
// anything after this line fails the tests.
const std::string kSuccess = "Info(prcgen):I1036: Mobi file built successfully\n";
}

TEST(BuildProgram, CopierCallBuildsTheDualFileAtTheOutputPath) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    // Only the last extension, .mobi, is the format's usual one; the name as a whole must be kept
    // exactly. The folders are made here first, so the test says nothing about the program
    // creating them.
    const auto out = tmp.work() / "Kindle" / "documents" / "wasteland.partial.mobi";
    fs::create_directories(out.parent_path());
    auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), "build",
                                          testsupport::sampleBook("wasteland.epub").string(), "-o",
                                          out.string(), "--legacy-mobi", "--no-embed-source", "--no-validate"},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    // Equality instead of a suffix check: with validation skipped, standard output holds these two
    // lines and nothing else. Progress messages belong on standard error.
    EXPECT_EQ(r.out, "Skipping KDP validation (--no-validate)\n" + kSuccess);
    EXPECT_TRUE(r.err.starts_with("Building dual-format MOBI7+KF8 (.mobi)."));
    EXPECT_THAT(r.err, HasSubstr("MOBI check: "));
    // Counterpart of the default build below, where standard error must report the embedded
    // source.
    EXPECT_THAT(r.err, Not(HasSubstr("SRCS")));
    ASSERT_TRUE(fs::exists(out));
    // In a Palm database header, bytes 60 to 63 hold the type and 64 to 67 the creator, which read
    // together as BOOKMOBI. The existence check above is an ASSERT so that a missing file stops
    // the test before this read.
    EXPECT_EQ(testsupport::readFile(out).substr(60, 8), "BOOKMOBI");
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildProgram, DefaultKf8BuildBesideAnUpperCaseEpub) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    // The upper-case extension must still be recognised as an extension and replaced: Waste.EPUB
    // gives Waste.azw3, not Waste.EPUB.azw3.
    const auto input = tmp.work() / "Waste.EPUB";
    fs::copy_file(testsupport::sampleBook("wasteland-otf-obf.epub"), input);
    auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), "build", input.string()},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Validating "));
    EXPECT_THAT(r.out, HasSubstr(" against Kindle Publishing Guidelines v2026.2\n"));
    // A validation line is printed, yet the input's file name must not appear in it or anywhere
    // else on standard output.
    EXPECT_THAT(r.out, Not(HasSubstr("Waste.EPUB")));
    EXPECT_TRUE(r.out.ends_with(kSuccess)) << r.out;
    // The expected count comes from the copied file itself, so the check holds if the sample
    // changes and fails if the reported size is not that of the whole EPUB.
    EXPECT_THAT(r.err, HasSubstr("SRCS: embedding " + std::to_string(fs::file_size(input)) + " bytes of EPUB source\n"));
    EXPECT_TRUE(fs::exists(tmp.work() / "Waste.azw3"));
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildProgram, ValidationErrorsAbortWithoutWriting) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    // The sample has publishing-rule errors (its document loads a remote resource it does not declare).
    const auto out = tmp.work() / "hefty.azw3";
    auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), "build",
                                          testsupport::sampleBook("hefty-water.epub").string(), "-o",
                                          out.string()},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 1);
    // The error count must start with a nonzero digit, while warnings and info may be zero: "3
    // errors, 0 warnings, 1 info" matches and "0 errors, 0 warnings, 1 info" does not. The leading
    // newline ties the summary to the start of a line.
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n[1-9][0-9]* errors, [0-9]+ warnings, [0-9]+ info\n"));
    EXPECT_TRUE(r.out.ends_with("Error(prcgen):E24000: Could not build Mobi file\n")) << r.out;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("Build aborted: [1-9][0-9]* validation errors. Run with --no-validate to skip.\n"));
    // A failed build leaves no output, not even a partial one, at the requested path.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(tmp.entries(), 0u);
}

// This form has no "build" word and takes single-dash options with underscores. Its default output
// is a .mobi, where "build" without -o gives an .azw3.
TEST(BuildProgram, LegacyFormWritesTheDefaultNameBesideTheBook) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    const auto input = tmp.work() / "books" / "Trees.EPUB";
    fs::create_directories(input.parent_path());
    fs::copy_file(testsupport::sampleBook("trees.epub"), input);
    auto r = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), input.string(), "-no_validate",
                                          "-dont_append_source"},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(kSuccess));
    // The .mobi name alone does not mean a dual file: the dual-format announcement must be absent
    // here.
    EXPECT_THAT(r.err, Not(HasSubstr("Building dual-format")));
    EXPECT_TRUE(fs::exists(tmp.work() / "books" / "Trees.mobi"));
    EXPECT_EQ(tmp.entries(), 0u);
}


namespace {

// A book of about `total` bytes of XHTML in 250 KB chapters as an EPUB file; returns its unpacked size.
std::size_t write_large_book(const fs::path& path, std::size_t total) {
    static const char* words[] = {"sea", "whale", "ship", "the", "and", "of", "captain", "harpoon", "ocean", "wind"};
    // A fixed seed gives the same text on each run, so memory figures from different runs can be
    // compared.
    std::uint32_t seed = 1;
    // The EPUB container format wants mimetype as the first entry and uncompressed, hence its
    // place in the list and the store method.
    std::vector<flintmoor_test::ZipEntry> entries{{"mimetype", "application/epub+zip", false, ZIP_CM_STORE},
                                                  {"META-INF/container.xml", flintmoor_test::container_xml("OEBPS/content.opf")}};
    std::string manifest, spine, nav;
    std::size_t text = 0;
    // The size is tested before each chapter, so the book passes the target by less than one
    // chapter. A target of 50 MB, 52,428,800 bytes, takes about 205 chapters of roughly 256,000
    // bytes.
    for (int chapter = 0; text < total; ++chapter) {
        std::string body;
        while (body.size() < 250 * 1024) {
            // The body's length so far serves as the id. It grows with each paragraph, so ids are
            // unique within a chapter, starting at p0.
            body += "<p id=\"p" + std::to_string(body.size()) + "\">";
            for (int w = 0; w < 60; ++w) {
                // A linear congruential step that relies on unsigned wraparound. The word is
                // picked from the upper bits because the low bits of such a generator repeat
                // quickly. From seed 1 the first value is 1103527590; shifted by 16 it is 16838,
                // and modulo 10 that is 8, "ocean".
                seed = seed * 1103515245u + 12345u;
                body += words[(seed >> 16) % 10];
                body += ' ';
            }
            body += "</p>\n";
        }
        const std::string href = "ch" + std::to_string(chapter) + ".xhtml";
        entries.push_back({"OEBPS/" + href, flintmoor_test::xhtml("<h1 id=\"top\">Chapter</h1>" + body)});
        // Counts the finished entry, including the XHTML wrapper, so it must follow the push_back.
        text += entries.back().data.size();
        const std::string id = "c" + std::to_string(chapter);
        // The manifest id must match the spine's idref, and the href must match both the entry
        // name and the navigation link, so all are built from the same two strings.
        manifest += "<item id=\"" + id + "\" href=\"" + href + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        nav += "<li><a href=\"" + href + "\">Chapter " + std::to_string(chapter) + "</a></li>";
    }
    entries.push_back({"OEBPS/nav.xhtml", flintmoor_test::xhtml("<nav xmlns:epub=\"http://www.idpf.org/2007/ops\" "
                                                                "epub:type=\"toc\"><ol>" + nav + "</ol></nav>")});
    entries.push_back(
        {"OEBPS/content.opf",
         flintmoor_test::opf_xml("<dc:identifier id=\"uid\">urn:uuid:12345678-1234-1234-1234-1234567890ab</dc:identifier>"
                                 "<dc:title>Large</dc:title><dc:creator>A. Writer</dc:creator><dc:language>en</dc:language>"
                                 "<meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta>",
                                 "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" "
                                 "properties=\"nav\"/>" + manifest,
                                 spine)});
    flintmoor_test::write_zip(path, entries);
    // Sums the data before compression and over all entries, since the memory bound is set against
    // the unpacked size, not the size of the zip.
    std::size_t unpacked = 0;
    for (const auto& e : entries) unpacked += e.data.size();
    return unpacked;
}

}  // namespace

// A large book's build holds less than twice the book's unpacked size at its peak, in both formats.
TEST(BuildProgram, LargeBookPeakMemoryStaysUnderTwiceItsSize) {
    TOMERY_SKIP_MEMORY_BOUNDS_UNDER_SANITIZER();
    flintmoor_test::ScopedTmpDir tmp;
    const auto input = tmp.work() / "large.epub";
    const auto size_file = tmp.work() / "large.size";
    // Written by a forked child: a program's peak counts the peak of the process that started it.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        try {
            // The temporary stream is destroyed, and so flushed and closed, at the end of this
            // statement. That matters because _exit flushes nothing. Catching exceptions and
            // leaving through _exit keep the child from running on into the test framework.
            std::ofstream(size_file) << write_large_book(input, 50u << 20);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(writer, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const double unpacked = std::stod(testsupport::readFile(size_file));

    // The builds run on a fixed number of processors: their worker threads, and so the documents they hold at
    // once, are the same on any machine and whatever else it runs.
    cpu_set_t allowed;
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    cpu_set_t pinned;
    CPU_ZERO(&pinned);
    // Takes the first four processors this process may use: from 2, 3, 8, 9 and 10 it pins 2, 3, 8
    // and 9. A machine with fewer gives what it has.
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 4; ++cpu)
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &pinned);
            ++taken;
        }
    // Affinity is inherited across fork and exec, so pinning the test pins the programs it starts.
    ASSERT_EQ(::sched_setaffinity(0, sizeof pinned, &pinned), 0);
    // A destructor restores the mask even when an ASSERT in the loop returns early; otherwise
    // later tests in this process would stay pinned.
    struct Restore {
        cpu_set_t set;
        ~Restore() { ::sched_setaffinity(0, sizeof set, &set); }
    } restore{allowed};

    for (const bool dual : {false, true}) {
        std::vector<std::string> args{testsupport::builtProgram("flintmoor"), "build", "--no-validate",
                                      input.string(), "-o",
                                      (tmp.work() / (dual ? "large.mobi" : "large.azw3")).string()};
        if (dual) args.push_back("--legacy-mobi");
        auto r = flintmoor_test::run_program(args, tmp.work(), tmp.work() / "tmp");
        ASSERT_EQ(r.status, 0) << r.err;
        // The peak is in kilobytes and the book in bytes. A book of 52,480,000 bytes is 51,250 KB,
        // so its build must peak below 102,500 KB.
        EXPECT_LT(static_cast<double>(r.peak_kb) * 1024, 2.0 * unpacked)
            << (dual ? "dual MOBI" : "AZW3") << ": peak " << r.peak_kb << " KB, book " << unpacked / 1024 << " KB";
    }
}

namespace {

// Runs the program in a child limited to `processes` processes and threads (as an unprivileged user when run as
// root, whom the limit doesn't bind); output and error go to files in `work`. Ended after `guard` seconds, which
// only a hang reaches: -1 then, as for a signal.
flintmoor_test::ProgramRun run_limited(const std::vector<std::string>& args, const fs::path& work, const fs::path& tmpdir,
                                       rlim_t processes, int guard) {
    const auto out_file = work / ".limited-out", err_file = work / ".limited-err";
    const pid_t child = ::fork();
    if (child == 0) {
        // Opened before the identity changes, so the descriptors stay writable whatever the new
        // user may open.
        const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        // Each setup step has its own exit code, 120 to 123, which reaches the caller as the run's
        // status and tells which one failed.
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) _exit(120);
        // Groups go first and the user last, because after setuid the process no longer has the
        // right to change its groups.
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) _exit(121);
        // The kernel counts processes and threads per user, so the limit is set after the switch
        // of user. The program itself takes one place.
        const rlimit limit{processes, processes};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(122);
        ::setenv("TMPDIR", tmpdir.c_str(), 1);
        // The pointers refer to the strings in args, and execv needs the closing null. It returns
        // only on failure.
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        _exit(123);
    }
    flintmoor_test::ProgramRun run;
    int status = 0;
    // Polls every tenth of a second, so a guard of 120 allows 1,200 polls.
    for (int waited = 0; waited < guard * 10; ++waited) {
        if (::waitpid(child, &status, WNOHANG) == child) {
            run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            break;
        }
        ::usleep(100000);
    }
    // Zero means the child is still running and must be killed and reaped. If the loop has already
    // collected it, this call returns -1 and nothing happens.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
    }
    // Read only once the child has ended, when its output is complete.
    run.out = testsupport::readFile(out_file);
    run.err = testsupport::readFile(err_file);
    fs::remove(out_file);
    fs::remove(err_file);
    return run;
}

}  // namespace

// A process that can start no thread, or only a few, still builds a book with a large drawn cover (whose drawing
// waits on the picture threads), and what it made in its temporary folder goes.
TEST(BuildProgram, BuildsWithFewOrNoThreads) {
    flintmoor_test::ScopedTmpDir tmp;
    std::string svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"600\" height=\"900\" viewBox=\"0 0 600 900\">";
    // Adds rectangles until the drawing passes 409,600 bytes. The factors scatter them over the
    // canvas: number 20 lands at x 140, y 160. The mask keeps 24 bits, so the colour always has
    // six hex digits; number 1 gets 3779b1.
    for (int i = 0; svg.size() < 400 * 1024; ++i)
        svg += fmt::format("<rect x=\"{}\" y=\"{}\" width=\"7\" height=\"5\" fill=\"#{:06x}\"/>", i * 37 % 600, i * 53 % 900,
                           (i * 2654435761u) & 0xFFFFFF);
    svg += "</svg>";
    auto files = flintmoor_test::minimal_book("Limited");
    // Replaces the package document so that its manifest declares the SVG as the cover image. The
    // drawing itself is added after the loop, since growing the vector inside it would invalidate
    // the iteration.
    for (auto& f : files)
        if (f.name == "OEBPS/content.opf")
            f.data = flintmoor_test::opf_xml("<dc:identifier id=\"uid\">urn:x</dc:identifier><dc:title>Limited</dc:title>"
                                             "<dc:creator>Ann</dc:creator><dc:language>en</dc:language>",
                                             "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                             "<item id=\"cv\" href=\"cover.svg\" media-type=\"image/svg+xml\" properties=\"cover-image\"/>",
                                             "<itemref idref=\"c1\"/>");
    files.push_back({"OEBPS/cover.svg", svg});
    const auto input = tmp.work() / "limited.epub";
    flintmoor_test::write_zip(input, files);
    // The unprivileged user reaches the program, the book and the folders
    if (::geteuid() == 0)
        for (auto dir = tmp.work().parent_path(); dir != dir.parent_path(); dir = dir.parent_path())
            if ((fs::status(dir).permissions() & fs::perms::others_exec) == fs::perms::none)
                GTEST_SKIP() << dir << " is closed to other users";
    // A copy in the work folder can be run by the unprivileged user even when the build folder is
    // closed to others.
    const auto program = tmp.work() / "flintmoor";
    fs::copy_file(testsupport::builtProgram("flintmoor"), program);
    for (const auto& p : {tmp.work(), tmp.work() / "tmp", input, program}) fs::permissions(p, fs::perms::all);
    // With no other processes of that user, a limit of 1 leaves room for no extra thread, 3 for
    // two and 6 for five.
    for (const rlim_t processes : {1, 3, 6}) {
        SCOPED_TRACE(processes);
        // A separate output for each limit, so a file left by an earlier round cannot satisfy the
        // existence check.
        const auto out = tmp.work() / fmt::format("out{}.azw3", processes);
        const auto r = run_limited({program.string(), "build", "--no-validate", "-o", out.string(), input.string()},
                                   tmp.work(), tmp.work() / "tmp", processes, 120);
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(r.out.ends_with(kSuccess)) << r.out << r.err;
        EXPECT_TRUE(fs::exists(out));
        EXPECT_EQ(tmp.entries(), 0u);
    }
}
