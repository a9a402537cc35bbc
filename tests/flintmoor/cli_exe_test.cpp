// The flintmoor program as callers see it: exact help, version and error texts, the stream each
// goes to, and the exit status.
#include "cli/cli.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Spawns the built flintmoor binary as a child process and compares what it prints and returns
// with exact expectations. Each test hands an argument list to run(), which wires up the child's
// streams, waits for it to end and returns an Outcome with the exit status and both texts. Help
// texts are compared with golden files, usage errors with strings assembled by usage_error(), and
// the remaining behaviour with literals or with a second run of the program. Because a separate
// process is started each time, the tests share no program state, only the inherited environment
// and the golden directory.
extern char** environ;

namespace fs = std::filesystem;

namespace {

// A status of -1 means the child was never started, because the pipe or the spawn failed. A normal
// exit gives 0 to 255, and death by a signal gives 128 plus the signal number.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Describes what the child finds on descriptors 1 and 2. ClosedPipe gives it a standard output
// whose reader is gone, Closed gives it no descriptor 1 at all, and StderrClosedPipe breaks only
// standard error. Outside StderrClosedPipe, standard error goes to a file.
enum class Streams { File, ClosedPipe, Closed, StderrClosedPipe };

// Runs the program with `args` (no shell), collecting both streams through files.
Outcome run(const std::vector<std::string>& args, Streams mode = Streams::File) {
    testsupport::TempDir tmp;
    // The streams go to files rather than pipes, so the parent can simply wait for the child:
    // output of any length cannot fill a pipe and block both sides.
    const std::string out_path = (tmp / "out").string();
    const std::string err_path = (tmp / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The -1 entries mark that no pipe was made, which the cleanup after the spawn relies on.
    int pipe_fds[2] = {-1, -1};
    if (mode == Streams::File) {
        // File actions are only recorded here. They are carried out in the child, in the order
        // they were added, so the output file does not exist until the spawn.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    } else if (mode == Streams::ClosedPipe) {
        if (pipe(pipe_fds) != 0) return {};
        // This must happen before the spawn. A child that inherited the read end would itself
        // count as a reader, and its writes would land in the pipe buffer instead of failing.
        close(pipe_fds[0]);  // nobody reads
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    } else if (mode == Streams::Closed) {
        posix_spawn_file_actions_addclose(&actions, 1);
    } else {
        // Standard output stays a working file in this mode, so a failing status can come only
        // from standard error.
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (pipe(pipe_fds) != 0) return {};
        close(pipe_fds[0]);
    }
    if (mode == Streams::StderrClosedPipe)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    else
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard input is at end of file from the start, so a command that tried to read it could
    // not hang the test run.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);

    // The first element is the program's own path, as argv[0]; the caller's arguments follow
    // unchanged, including empty strings and bytes that are not UTF-8.
    std::vector<std::string> argv_storage{testsupport::builtProgram("flintmoor")};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_storage, so that vector must be complete before this loop and
    // must stay alive and unmodified until the spawn returns.
    for (auto& a : argv_storage) argv.push_back(a.data());
    // The argument array has to end with a null pointer; this is how the child's argument count is
    // found.
    argv.push_back(nullptr);

    Outcome r;
    pid_t pid = 0;
    // The child gets this process's environment, so variables set in the shell that runs the tests
    // also reach the program. The path is used as given, without a search through PATH.
    const int rc = posix_spawn(&pid, testsupport::builtProgram("flintmoor"), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child has its own copy of the write end by now, so the parent drops this one; otherwise
    // each broken-pipe run would use up a descriptor.
    if (pipe_fds[1] >= 0) close(pipe_fds[1]);
    if (rc != 0) return r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // For example, a child killed by SIGPIPE, signal 13 on Linux, would be reported as 128 + 13 =
    // 141, which keeps it distinct from the program's own status 101.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    // In the modes that send standard output elsewhere the file was never created, and the text
    // simply stays empty. The same goes for standard error below.
    if (fs::exists(out_path)) r.out = testsupport::readFile(out_path);
    if (fs::exists(err_path)) r.err = testsupport::readFile(err_path);
    return r;
}

// This points into the source tree, not the build tree, so an update run changes the checked-in
// files directly.
const fs::path kGolden = testsupport::sourceDir() / "tests" / "flintmoor" / "golden" / "help";

// Compares with a golden file; FLINTMOOR_UPDATE_GOLDEN=1 rewrites it instead.
void expect_golden(const std::string& name, const std::string& actual) {
    const fs::path file = kGolden / name;
    const char* update = std::getenv("FLINTMOOR_UPDATE_GOLDEN");
    // Only the exact value "1" switches to rewriting. In that mode nothing is compared, so a
    // passing update run says nothing about whether the help text is right.
    if (update && std::string(update) == "1") {
        fs::create_directories(kGolden);
        testsupport::writeFile(file, actual);
        return;
    }
    ASSERT_TRUE(fs::exists(file)) << "missing golden file " << file;
    EXPECT_EQ(testsupport::readFile(file), actual) << "differs from " << file;
}

// Builds the whole expected text. With message M, usage U and one tip T the result is "error: M",
// a blank line, "  tip: T", a blank line, "Usage: U", a blank line and the closing hint. Without
// tips, one blank line separates the message from the usage. Several tips stand on consecutive
// lines.
std::string usage_error(const std::string& message, const std::string& usage, std::vector<std::string> tips = {}) {
    std::string text = "error: " + message;
    if (!tips.empty()) {
        text += "\n";
        for (const auto& t : tips) text += "\n  tip: " + t;
    }
    return text + "\n\nUsage: " + usage + "\n\nFor more information, try '--help'.\n";
}

// Drives both the golden help comparison and the `help X` check, so a new command needs an entry
// here to be covered by them. The names also form the golden file names.
const char* const kSubcommands[] = {"build",   "comic", "validate", "repair",    "rewrite-metadata", "stardict",
                                    "epub2",   "epub3", "thumbnail", "dump",     "lookup"};

}  // namespace

// Covers the top level and each listed command with both flags: 2 x (1 + 11) = 24 golden files,
// named like flintmoor.short.txt or build.long.txt.
TEST(CliProgram, HelpMatchesGoldenFiles) {
    for (const char* flag : {"-h", "--help"}) {
        const std::string kind = std::string(flag) == "-h" ? "short" : "long";
        const Outcome top = run({flag});
        EXPECT_EQ(top.status, 0);
        EXPECT_EQ(top.err, "");
        expect_golden("flintmoor." + kind + ".txt", top.out);
        for (const char* sub : kSubcommands) {
            // The trace names the command and flag, since the status and stream checks below would
            // not say which iteration failed.
            SCOPED_TRACE(std::string(sub) + " " + flag);
            const Outcome r = run({sub, flag});
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            expect_golden(std::string(sub) + "." + kind + ".txt", r.out);
            // Help wins over a missing input and over arguments after it.
            EXPECT_EQ(run({sub, "in.file", flag, "--no-such-option"}).out, r.out);
        }
    }
}

TEST(CliProgram, HelpRules) {
    // No arguments: the top help on standard error, status 2.
    const Outcome none = run({});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.out, "");
    // Only the stream and the status differ from `-h`; the text must be identical byte for byte.
    EXPECT_EQ(none.err, run({"-h"}).out);

    // `help X` is `X --help`; `help` alone is the top help.
    for (const char* sub : kSubcommands) {
        const Outcome r = run({"help", sub});
        EXPECT_EQ(r.status, 0) << sub;
        EXPECT_EQ(r.out, run({sub, "--help"}).out) << sub;
    }
    EXPECT_EQ(run({"help"}).out, run({"--help"}).out);

    // Hidden switches are accepted and never listed; the deprecated --mobi-ext is listed.
    for (const char* sub : {"build", "comic"}) {
        // Joining the long and short help lets a single search cover both: a hidden switch must be
        // in neither, while a listed one passes if it is in at least one.
        const std::string help = run({sub, "--help"}).out + run({sub, "-h"}).out;
        EXPECT_EQ(help.find("--kf8-only"), std::string::npos) << sub;
        EXPECT_NE(help.find("--mobi-ext"), std::string::npos) << sub;
    }
    const std::string comic = run({"comic", "--help"}).out;
    EXPECT_EQ(comic.find("--no-crop"), std::string::npos);
    EXPECT_EQ(comic.find("--no-embed-source"), std::string::npos);

    // Short and long help differ exactly where a command has long texts.
    EXPECT_EQ(run({"build", "-h"}).out, run({"build", "--help"}).out);
    // The two closing checks on the help line show the visible difference: each form of the help
    // refers the reader to the other.
    EXPECT_NE(run({"comic", "-h"}).out, run({"comic", "--help"}).out);
    EXPECT_NE(comic.find("Print help (see a summary with '-h')"), std::string::npos);
    EXPECT_NE(run({"comic", "-h"}).out.find("Print help (see more with '--help')"), std::string::npos);
    // lookup has no version flag of its own, which is also why the usage error table expects
    // `lookup ... --version` to be rejected as unexpected.
    EXPECT_EQ(run({"lookup", "-h"}).out.find("--version"), std::string::npos);
}

// The version number is written out in three literals here, and all of them have to follow a
// version change. A subcommand reports itself with a hyphen, as in flintmoor-build, not with a
// space as in its usage line.
TEST(CliProgram, Version) {
    for (const char* flag : {"-V", "--version"}) {
        const Outcome r = run({flag});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "flintmoor 0.46.2\n");
        EXPECT_EQ(r.err, "");
    }
    const Outcome b = run({"build", "--version"});
    EXPECT_EQ(b.status, 0);
    EXPECT_EQ(b.out, "flintmoor-build 0.46.2\n");
    EXPECT_EQ(run({"rewrite-metadata", "-V"}).out, "flintmoor-rewrite-metadata 0.46.2\n");
}

// Each row pairs an argument list with the complete expected text of standard error, so wording,
// tips, spacing and the usage line are all fixed at once.
TEST(CliProgram, UsageErrors) {
    const std::string build = "flintmoor build [OPTIONS] <INPUT>";
    const std::string comic = "flintmoor comic [OPTIONS] <INPUT>";
    const std::string epub3 = "flintmoor epub3 [OPTIONS] <INPUT>";
    const std::string top = "flintmoor <COMMAND>";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // Rows are independent of one another and none of the named files has to exist: these errors
    // are expected from the arguments alone. Neighbouring rows often mark the two sides of a rule,
    // such as --max-height 4294967296, which is outside the range, and 99999999999999999999, which
    // gets the separate "too large" message.
    const Case cases[] = {
        // unexpected arguments, with the tips
        {{"build", "b.opf", "--no-compres"},
         usage_error("unexpected argument '--no-compres' found", build,
                     {"a similar argument exists: '--no-compress'", "to pass '--no-compres' as a value, use '-- --no-compres'"})},
        {{"build", "b.opf", "--zzz=1"},
         usage_error("unexpected argument '--zzz' found", build, {"to pass '--zzz' as a value, use '-- --zzz'"})},
        {{"build", "-q", "b.opf"}, usage_error("unexpected argument '-q' found", build, {"to pass '-q' as a value, use '-- -q'"})},
        {{"build", "a.opf", "b.opf"}, usage_error("unexpected argument 'b.opf' found", build)},
        {{"lookup", "d.mobi", "word", "--version"},
         usage_error("unexpected argument '--version' found", "flintmoor lookup <INPUT> <WORD>",
                     {"to pass '--version' as a value, use '-- --version'"})},
        {{"--verison"}, usage_error("unexpected argument '--verison' found", top, {"a similar argument exists: '--version'"})},
        {{"build", "b.opf", "--rtl"},
         usage_error("unexpected argument '--rtl' found", build, {"to pass '--rtl' as a value, use '-- --rtl'"})},
        {{"build", "b.opf", "--no-compress=yes"},
         usage_error("unexpected value 'yes' for '--no-compress' found; no more were expected", build)},
        // subcommands
        {{"biuld", "b.opf"}, usage_error("unrecognized subcommand 'biuld'", top, {"a similar subcommand exists: 'build'"})},
        {{"convert"}, usage_error("unrecognized subcommand 'convert'", top)},
        {{"book.mobi"}, usage_error("unrecognized subcommand 'book.mobi'", top)},
        {{"help", "nope"}, usage_error("unrecognized subcommand 'nope'", "flintmoor help [COMMAND]...")},
        // missing and empty values
        {{"build", "b.opf", "-o"}, usage_error("a value is required for '--output <OUTPUT>' but none was supplied", build)},
        {{"build", "b.opf", "-o", "--no-compress"},
         usage_error("a value is required for '--output <OUTPUT>' but none was supplied", build)},
        {{"build", "b.opf", "-o", ""}, usage_error("a value is required for '--output <OUTPUT>' but none was supplied", build)},
        {{"build", ""}, usage_error("a value is required for '<INPUT>' but none was supplied", build)},
        {{"epub3", "d.opf", "--dictionary", "el"},
         usage_error("2 values required for '--dictionary <SOURCE> <TARGET>' but 1 was provided", epub3)},
        {{"epub3", "d.opf", "--dictionary"},
         usage_error("a value is required for '--dictionary <SOURCE> <TARGET>' but none was supplied", epub3)},
        // invalid values
        {{"comic", "x", "--crop", "3"}, usage_error("invalid value '3' for '--crop <CROP>': 3 is not in 0..=2", comic)},
        {{"comic", "x", "--jpeg-quality", "0"},
         usage_error("invalid value '0' for '--jpeg-quality <JPEG_QUALITY>': 0 is not in 1..=100", comic)},
        {{"comic", "x", "--jpeg-quality=101"},
         usage_error("invalid value '101' for '--jpeg-quality <JPEG_QUALITY>': 101 is not in 1..=100", comic)},
        {{"comic", "x", "--max-height", "4294967296"},
         usage_error("invalid value '4294967296' for '--max-height <MAX_HEIGHT>': 4294967296 is not in 0..=4294967295", comic)},
        {{"comic", "x", "--max-height", "99999999999999999999"},
         usage_error("invalid value '99999999999999999999' for '--max-height <MAX_HEIGHT>': number too large to fit in "
                     "target type",
                     comic)},
        {{"comic", "x", "--crop", "two"},
         usage_error("invalid value 'two' for '--crop <CROP>': invalid digit found in string", comic)},
        {{"comic", "x", "--crop=-1"}, usage_error("invalid value '-1' for '--crop <CROP>': -1 is not in 0..=2", comic)},
        {{"comic", "x", "--crop="},
         usage_error("invalid value '' for '--crop <CROP>': cannot parse integer from empty string", comic)},
        {{"comic", "x", "--jpeg-quality", "1.5"},
         usage_error("invalid value '1.5' for '--jpeg-quality <JPEG_QUALITY>': invalid digit found in string", comic)},
        // conflicts, in either order
        {{"build", "b.opf", "--strict-accents", "--fold-accents"},
         usage_error("the argument '--strict-accents' cannot be used with '--fold-accents'", build)},
        {{"build", "b.opf", "--fold-accents", "--strict-accents"},
         usage_error("the argument '--fold-accents' cannot be used with '--strict-accents'", build)},
        {{"build", "b.opf", "--embed-font", "a.ttf", "--force-user-fonts"},
         usage_error("the argument '--embed-font <PATH>' cannot be used with '--force-user-fonts'", build)},
        {{"build", "b.opf", "--force-user-fonts", "--embed-font", "a.ttf"},
         usage_error("the argument '--force-user-fonts' cannot be used with '--embed-font <PATH>'", build)},
        {{"epub3", "d.opf", "--dictionary", "el", "en", "--book"},
         usage_error("the argument '--dictionary <SOURCE> <TARGET>' cannot be used with '--book'", epub3)},
        // repeats
        {{"build", "b.opf", "-o", "a.azw3", "-o", "b.azw3"},
         usage_error("the argument '--output <OUTPUT>' cannot be used multiple times", build)},
        {{"build", "b.opf", "--no-validate", "--no-validate"},
         usage_error("the argument '--no-validate' cannot be used multiple times", build)},
        {{"rewrite-metadata", "b.azw3", "--title", "A", "--title", "B"},
         usage_error("the argument '--title <TITLE>' cannot be used multiple times", "flintmoor rewrite-metadata [OPTIONS] <INPUT>")},
        // missing required arguments
        {{"build"}, usage_error("the following required arguments were not provided:\n  <INPUT>", build)},
        {{"validate", "--strict"},
         usage_error("the following required arguments were not provided:\n  <INPUT>", "flintmoor validate [OPTIONS] <INPUT>")},
        {{"build", "b.opf", "--font-family", "Serif"},
         usage_error("the following required arguments were not provided:\n  --embed-font <PATH>", build)},
        {{"thumbnail"},
         usage_error("the following required arguments were not provided:\n  --kindle <KINDLE>\n  <INPUT>",
                     "flintmoor thumbnail --kindle <KINDLE> <INPUT>")},
        {{"lookup", "d.mobi"},
         usage_error("the following required arguments were not provided:\n  <WORD>", "flintmoor lookup <INPUT> <WORD>")},
        {{"dump"}, usage_error("the following required arguments were not provided:\n  <INPUT>", "flintmoor dump <INPUT>")},
        // invalid UTF-8 in text values (paths may hold any bytes)
        {{"lookup", "d.mobi", "caf\xe9"},
         usage_error("invalid UTF-8 was detected in one or more arguments", "flintmoor lookup <INPUT> <WORD>")},
        {{"comic", "x", "--cover", "\xff.png"}, usage_error("invalid UTF-8 was detected in one or more arguments", comic)},
        {{"build", "b.opf", "--embed-font", "a.ttf", "--font-family=\xc3"},
         usage_error("invalid UTF-8 was detected in one or more arguments", build)},
    };
    for (const auto& c : cases) {
        // Prints the whole argument list on failure, because the rows have no names.
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const Outcome r = run(c.args);
        EXPECT_EQ(r.status, 2);
        // Standard output must stay empty, so a caller that captures it never mistakes an error
        // for a result.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

TEST(CliProgram, LegacyFormBypassesTheParser) {
    // A book file first takes the legacy form: no usage error even for switches the parser rejects.
    testsupport::TempDir tmp;
    // The file is never created, so the run has to fail after the legacy form was chosen. The
    // upper-case extension also checks that the choice ignores case.
    const std::string book = (tmp / "Missing.EPUB").string();
    const Outcome r = run({book, "-c2", "-locale", "en", "-c2", "-unknown_switch"});
    EXPECT_NE(r.status, 0);
    // Status 2 belongs to the parser's usage errors, so excluding it shows that the failure came
    // from somewhere else.
    EXPECT_NE(r.status, 2);
    // The search is case-sensitive: it rules out the parser's lower-case "error: " prefix but
    // would still allow a message that begins with "Error: ".
    EXPECT_EQ(r.err.find("error: "), std::string::npos) << r.err;
    // The note is expected once for each -c2. Two switches were passed, so the text must start
    // with it twice, and the search from offset 2 * note.size() proves there is no third copy.
    const std::string note(flintmoor::cli::legacy_c2_note());
    ASSERT_TRUE(r.err.starts_with(note + note)) << r.err;
    EXPECT_EQ(r.err.find(note, 2 * note.size()), std::string::npos);
}

TEST(CliProgram, NoCommandSucceedsOnAMissingInput) {
    testsupport::TempDir tmp;
    const std::string in = (tmp / "absent").string();
    // Written out by hand because the commands need different extensions and extra arguments; it
    // does not follow kSubcommands, so a new command has to be added here as well.
    const std::vector<std::vector<std::string>> runs = {
        {"build", in + ".epub"},          {"comic", in},        {"validate", in + ".opf"},
        {"repair", in + ".epub"},         {"rewrite-metadata", in + ".azw3"},
        {"stardict", in + ".opf"},        {"epub2", in + ".opf"}, {"epub3", in + ".opf"},
        {"thumbnail", in + ".azw3", "--kindle", (tmp / "kindle").string()},
        {"dump", in + ".azw3"},           {"lookup", in + ".mobi", "word"},
    };
    for (const auto& args : runs) {
        const Outcome r = run(args);
        EXPECT_NE(r.status, 0) << args[0];
        // The non-empty text matters too: a child that was never started has status -1, which
        // would pass the check above, but it leaves standard error empty.
        EXPECT_FALSE(r.err.empty()) << args[0];
    }
}

TEST(CliProgram, ClosedStandardOutputIsAnInternalFault) {
    for (Streams mode : {Streams::ClosedPipe, Streams::Closed}) {
        const Outcome r = run({"--help"}, mode);
        // An exit with 101 also shows that the write error was handled inside the program; death
        // by the broken-pipe signal would appear as 141.
        EXPECT_EQ(r.status, 101);
        EXPECT_TRUE(r.err.starts_with("Error: failed printing to stdout")) << r.err;
        // Exactly one newline means the message is a single line with no trace or second report
        // after it.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    }
    // Nothing to print, nothing to fail: a usage error only writes standard error.
    const Outcome quiet = run({"build"}, Streams::ClosedPipe);
    EXPECT_EQ(quiet.status, 2);
    // A usage error that cannot be written is a fault too.
    EXPECT_EQ(run({"build"}, Streams::StderrClosedPipe).status, 101);
    // The version goes to standard output and nothing is written to standard error, so a broken
    // standard error goes unnoticed here.
    EXPECT_EQ(run({"--version"}, Streams::StderrClosedPipe).status, 0);
}

// No command writes its output over its own input, whichever spelling or link names it.
TEST(CliProgram, OutputThatIsTheInputIsRefused) {
    TOMERY_REQUIRE_FIXTURES();
    testsupport::TempDir dir;
    const auto book = dir / "book.epub";
    // The commands work on a copy, so if one did overwrite its input the shared sample book would
    // be untouched.
    fs::copy_file(testsupport::sampleBook("hefty-water.epub"), book);
    fs::create_symlink(book, dir / "link.epub");
    // The zero bytes come from a counted string, because a plain literal converted to std::string
    // would end at its first zero. The file is 4 + 18 = 22 bytes long.
    testsupport::writeFile(dir / "pages.cbz", "PK\x05\x06" + std::string(18, '\0'));
    const auto original = testsupport::readFile(book);
    // All three strings lead to the same file but differ as text, one through an extra "."
    // component and one through a symbolic link. Comparing path strings would therefore miss the
    // clash.
    const std::string b = book.string(), other_spelling = (dir / "." / "book.epub").string(), link = (dir / "link.epub").string();
    const std::string cbz = (dir / "pages.cbz").string();
    // The second member is the output path as the message shows it: the spelling given by the
    // caller, not a resolved one. The legacy row is different, since its bare "book.epub" is
    // placed beside the input and so appears as the full path.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"build", b, "-o", b}, b},
        {{"build", b, "-o", other_spelling, "--no-validate"}, other_spelling},
        {{"build", link, "-o", b, "--legacy-mobi"}, b},
        {{b, "-o", "book.epub"}, b},
        {{"epub2", b, "-o", link}, link},
        {{"epub3", b, "-o", other_spelling}, other_spelling},
        {{"comic", cbz, "-o", cbz}, cbz},
    };
    for (const auto& [args, shown] : cases) {
        SCOPED_TRACE(args.front() + " " + args.back());
        const auto r = run(args);
        EXPECT_EQ(r.status, 1);
        // Only the end of the text is fixed, so a command may print other lines before refusing.
        EXPECT_TRUE(r.err.ends_with("Error: the output " + shown + " is the input file; choose another output path\n")) << r.err;
        // Checked after each row, so the first command to damage the book is the one reported. The
        // comic archive is compared once, after the loop.
        EXPECT_EQ(testsupport::readFile(book), original);
    }
    EXPECT_EQ(testsupport::readFile(dir / "pages.cbz"), "PK\x05\x06" + std::string(18, '\0'));
}
