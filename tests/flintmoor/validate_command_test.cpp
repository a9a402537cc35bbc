// The `validate` subcommand over the fixture packages in validate/: report lines, counts and exit statuses.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <sstream>

#include "epub_builder.hpp"
#include "kdp_rules.hpp"
#include "TestSupport.hpp"

// POSIX leaves it to the program to declare this variable. It is passed to posix_spawn below so
// that the child runs with the same environment as the test process.
extern char** environ;

using namespace flintmoor;

namespace {

// Built from the source folder, so the fixtures are found whatever folder the test program is
// started from.
const std::filesystem::path kData = testsupport::sourceDir() / "tests" / "flintmoor" / "validate";

// Both helpers below return this. The status stays -1 when the program could not be started or did
// not exit normally, so such a run can't match the 0, 1 or 2 the tests expect.
struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

// Calls the subcommand's entry point inside the test process, with separate streams so that a test
// can tell report text from error text. Only the path and the strict flag go in; whatever else the
// report depends on must come from the package itself.
Result validate(const std::filesystem::path& opf, bool strict = false) {
    std::ostringstream out, err;
    Result r;
    r.status = kdp_rules::run_validate(opf, strict, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
}

// Splits at newlines and drops them. A final newline adds no empty entry, so "a\nb\n" and "a\nb"
// both give two lines; tests that care about the last newline compare the raw text instead.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Runs the converter program with the arguments.
Result run_program(const std::vector<std::string>& args, const std::filesystem::path& cwd = {}) {
    // The child's output goes to files here rather than to pipes. A full pipe could block the
    // child while the parent sits in waitpid, and neither would move again.
    testsupport::TempDir dir;
    const std::string out_path = (dir / "out").string(), err_path = (dir / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as standard input, a child that reads gets end of file at once instead of
    // waiting on the terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the child in the order they were added, so the output files are opened
    // before the folder changes. The test process keeps its own working folder.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    // Owns the argument text that argv points into. It must be filled completely before the
    // pointers are taken, since growing the vector could move the strings, and it must live until
    // the spawn call returns.
    std::vector<std::string> storage{testsupport::builtProgram("flintmoor")};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    Result r;
    // posix_spawn returns an error number instead of setting errno. On failure there is no child
    // to wait for, and the untouched Result with status -1 goes back.
    const int rc = posix_spawn(&pid, testsupport::builtProgram("flintmoor"), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    // Read only after waitpid, when the child has finished writing, and before the temporary
    // folder goes out of scope.
    r.out = testsupport::readFile(out_path);
    r.err = testsupport::readFile(err_path);
    return r;
}

}  // namespace

TEST(ValidateCommand, CleanBookReportsOnlyTheMarketingNote) {
    const auto opf = kData / "clean" / "content.opf";
    const Result r = validate(opf);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(lines(r.out),
              (std::vector<std::string>{
                  "Validating " + opf.string() + " against Kindle Publishing Guidelines v2026.2",
                  "[info R4.1.1] section 4.1 (p.17): Marketing cover image is uploaded separately to KDP and cannot be "
                  "validated from the manuscript. Ensure you upload a 2560x1600 JPEG per Kindle Publishing Guidelines.",
                  "0 errors, 0 warnings, 1 info"}));
}

// The report is one heading, the findings, then the totals: 1 + (3 warnings + 1 info) + 1 = 6
// lines. The size is asserted first because the indexing up to out[5] would otherwise run past the
// end.
TEST(ValidateCommand, WarningsPassUnlessStrict) {
    const auto opf = kData / "warnings" / "content.opf";
    const Result r = validate(opf);
    EXPECT_EQ(r.status, 0);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    EXPECT_TRUE(out[2].starts_with("[warning R4.2.3] section 4.2 (p.18): ")) << out[2];
    EXPECT_TRUE(out[2].ends_with(" Image is 300x400 px (shortest side 300 px). (cover.jpg)")) << out[2];
    EXPECT_TRUE(out[3].starts_with("[warning R6.2] section 6.2 (p.25): ")) << out[3];
    EXPECT_TRUE(out[3].ends_with(" (ch1.xhtml:7)")) << out[3];
    EXPECT_TRUE(out[4].ends_with(" File \"notes.txt\" is under the content root but not declared in the manifest. "
                                 "(notes.txt)"))
        << out[4];
    EXPECT_EQ(out[5], "0 errors, 3 warnings, 1 info");
    // The strict flag changes the exit status only; the report must stay the same to the letter.
    const Result strict = validate(opf, true);
    EXPECT_EQ(strict.status, 1);
    EXPECT_EQ(strict.out, r.out);
}

TEST(ValidateCommand, ErrorsFailTheRun) {
    const Result r = validate(kData / "errors" / "content.opf");
    EXPECT_EQ(r.status, 1);
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 7u) << r.out;
    EXPECT_TRUE(out[2].starts_with("[error R6.3] section 6.3 (p.25): ")) << out[2];
    EXPECT_TRUE(out[2].ends_with("(ch1.xhtml:8)")) << out[2];
    EXPECT_TRUE(out[3].ends_with("Tag: <script>. (ch1.xhtml:8)")) << out[3];
    EXPECT_TRUE(out[4].ends_with("Item 'ch1' contains scripts but does not declare properties=\"scripted\". (ch1.xhtml)"))
        << out[4];
    EXPECT_TRUE(out[5].starts_with("[error R9.3] section 18.2.1 (p.102): RSC_012: ")) << out[5];
    EXPECT_TRUE(out[5].ends_with(" href=\"ch2.xhtml#nowhere\" (ch1.xhtml)")) << out[5];
    EXPECT_EQ(out[6], "3 errors, 1 warnings, 1 info");
}

// Nothing in the call says that this is a dictionary. R9.3, an error in the previous test, is a
// warning here, and the one error left still makes the status 1.
TEST(ValidateCommand, DictionaryKindFromTheOpf) {
    const Result r = validate(kData / "dictionary" / "content.opf");
    const auto out = lines(r.out);
    ASSERT_EQ(out.size(), 6u) << r.out;
    // The cover error is lowered for a dictionary; the language code and the dangling headword link are reported.
    EXPECT_TRUE(out[2].starts_with("[warning R4.2.1] ")) << out[2];
    EXPECT_TRUE(out[3].starts_with("[error R15.2] section 16.1 (p.85): ")) << out[3];
    EXPECT_TRUE(out[3].ends_with(" Value 'en_GB' is not a valid BCP47 code.")) << out[3];
    EXPECT_TRUE(out[4].starts_with("[warning R9.3] ")) << out[4];
    EXPECT_TRUE(out[4].ends_with(" href=\"words.xhtml#hw_cow\" (words.xhtml)")) << out[4];
    EXPECT_EQ(out[5], "1 errors, 2 warnings, 1 info");
    EXPECT_EQ(r.status, 1);
}

// Runs the real program to pin its exit statuses: 0 for a pass, 1 when findings fail the book, 2
// when the input can't be checked at all.
TEST(ValidateCommand, ProgramStatuses) {
    const auto warnings = (kData / "warnings" / "content.opf").string();
    EXPECT_EQ(run_program({"validate", warnings}).status, 0);
    const Result strict = run_program({"validate", "--strict", warnings});
    EXPECT_EQ(strict.status, 1);
    EXPECT_TRUE(strict.out.ends_with("0 errors, 3 warnings, 1 info\n")) << strict.out;

    // An OPF named relative to the working folder: the package folder is still walked and listed.
    const Result here = run_program({"validate", "content.opf"}, kData / "warnings");
    // The path "content.opf" has an empty parent path, so this run covers the case where the
    // package folder can't be taken directly from the argument.
    EXPECT_EQ(here.status, 0);
    EXPECT_TRUE(here.out.ends_with("(notes.txt)\n0 errors, 3 warnings, 1 info\n")) << here.out;

    testsupport::TempDir dir;
    const auto missing = (dir / "missing.opf").string();
    const Result gone = run_program({"validate", missing});
    EXPECT_EQ(gone.status, 2);
    // The heading is printed before the package is parsed, so it is on standard output even when
    // the run ends with an error on the other stream.
    EXPECT_EQ(gone.out, "Validating " + missing + " against Kindle Publishing Guidelines v2026.2\n");
    EXPECT_TRUE(gone.err.starts_with("Error: could not parse OPF " + missing + ": ")) << gone.err;

    // An EPUB (any ZIP, whatever its name) is not extracted: one line says what to pass instead.
    for (const char* name : {"book.epub", "book.opf"}) {
        const auto epub = dir / name;
        // The archive holds a content.opf of its own, yet neither name leads to a report on it.
        flintmoor_test::write_zip(epub, {{"mimetype", "application/epub+zip"}, {"content.opf", "<package/>"}});
        const Result r = run_program({"validate", epub.string()});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "Validating " + epub.string() + " against Kindle Publishing Guidelines v2026.2\n");
        EXPECT_EQ(r.err, "Error: " + epub.string() + " is an EPUB/ZIP archive; validate takes the package document "
                         "(.opf) inside it, or run `flintmoor build`, whose pre-flight checks EPUBs\n");
    }
}

TEST(ValidateCommand, FilesOutsideThePackageAndSpecialFilesAreNeverRead) {
    testsupport::TempDir dir;
    const auto book = dir / "book";
    std::filesystem::create_directories(book);
    // The files are copied so that the replacements below leave the fixture folder untouched. The
    // package document is the clean one, so differences in the report come from the replaced
    // files.
    for (const char* name : {"ch1.xhtml", "ch2.xhtml", "style.css", "toc.ncx", "cover.jpg"})
        std::filesystem::copy_file(kData / "clean" / name, book / name);
    // The spine's first document is a symbolic link to a file outside that would raise R6.3 if it were read,
    // the second a FIFO that would block a reader, and the cover a link that loops.
    testsupport::writeFile(dir / "outside.xhtml", "<html><body><script>x</script></body></html>");
    // Each old file is removed first, because creating a link or FIFO fails when the name is
    // already taken.
    std::filesystem::remove(book / "ch1.xhtml");
    std::filesystem::create_symlink("../outside.xhtml", book / "ch1.xhtml");
    std::filesystem::remove(book / "ch2.xhtml");
    // Opening a FIFO for reading waits for a writer, and there is none. If the checks ever opened
    // it, this test would hang instead of failing an expectation.
    ASSERT_EQ(mkfifo((book / "ch2.xhtml").c_str(), 0600), 0);
    std::filesystem::remove(book / "cover.jpg");
    std::filesystem::create_symlink("cover.jpg", book / "cover.jpg");
    // This link leads to the folder that contains the book, so a walk that followed folder links
    // would go round in circles and also reach outside.xhtml.
    std::filesystem::create_directory_symlink("..", book / "up");
    testsupport::writeFile(book / "content.opf", testsupport::readFile(kData / "clean" / "content.opf"));
    const Result r = validate(book / "content.opf");
    EXPECT_EQ(r.out.find("R6.3"), std::string::npos) << r.out;
    // The clean book doesn't raise this rule; it comes from the cover that can't be resolved. The
    // last expectation shows that the run still got as far as the totals.
    EXPECT_NE(r.out.find("[error R4.2.2] "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("info\n")) << r.out;
}
