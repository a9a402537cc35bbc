// The rewrite-metadata, dump and thumbnail commands as callers see them: texts, streams, exit statuses and the
// files left behind.
#include "mobi/mobi_dump.hpp"
#include "palmdb_builder.hpp"

#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare this variable. run() reads it to build the child's
// environment.
extern char** environ;

namespace fs = std::filesystem;
namespace pb = palmdb_builder;

namespace {

// A status of -1 means that the program could not be started; otherwise it is the exit code, or
// 128 plus the signal number if a signal ended it.
struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs the program (no shell) with TMPDIR set to `tmpdir` when given.
Outcome run(const std::vector<std::string>& args, const fs::path& tmpdir = {}) {
    testsupport::TempDir streams;
    const std::string out_path = (streams / "out").string();
    const std::string err_path = (streams / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With /dev/null as input, a command that tries to read gets end of file at once and does not
    // hang the test.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_storage{testsupport::builtProgram("flintmoor")};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_storage, so that list must be complete before this loop: adding
    // to it later could move the strings. The environment below is built in the same two steps.
    for (auto& a : argv_storage) argv.push_back(a.data());
    // posix_spawn finds the end of both arrays by this null pointer.
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    // An inherited TMPDIR is dropped in either case. Without the argument the child therefore has
    // none at all, and with it there is just one definition.
    for (char** e = environ; *e != nullptr; ++e)
        if (!std::string_view(*e).starts_with("TMPDIR=")) env_storage.emplace_back(*e);
    if (!tmpdir.empty()) env_storage.push_back("TMPDIR=" + tmpdir.string());
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);

    Outcome r;
    pid_t pid = 0;
    // The path is used as given, without a search through PATH. Failure comes back as the return
    // value.
    const int rc = posix_spawn(&pid, testsupport::builtProgram("flintmoor"), &actions, nullptr, argv.data(),
                               envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return r;
    int wstatus = 0;
    // The files are read only after the child has ended, when its output is complete.
    waitpid(pid, &wstatus, 0);
    // Signals are mapped as shells do it: a child killed by signal 11 gives 139, which no test
    // here expects as a normal status.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = testsupport::readFile(out_path);
    r.err = testsupport::readFile(err_path);
    return r;
}

// Record 0 is the header, 1 the text, 2 the cover and 3 the thumbnail; extras start at 4. Image
// numbers in EXTH count from first_image, so a 202 value of 1 means record 2 + 1 = 3, and a value
// of 2 means record 4, which exists only with an extra. The thumbnail is 9 bytes long: three
// signature bytes, a space and "thumb".
std::string book(std::vector<std::pair<std::uint32_t, std::string>> exth, std::vector<std::string> extra = {}) {
    pb::Record0 r;
    r.first_image = 2;
    r.exth = std::move(exth);
    std::vector<std::string> records = {pb::record0(r), "text", "\xFF\xD8\xFF cover", "\xFF\xD8\xFF thumb"};
    for (auto& e : extra) records.push_back(std::move(e));
    return pb::palmdb(records);
}

// Counts what lies directly in the folder, so that a test can notice leftover files without
// knowing their names.
std::size_t entries(const fs::path& dir) {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
    return n;
}

}  // namespace

TEST(RewriteCommand, DefaultOutputTextReportAndDashValues) {
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp / "a.mobi", book({{503, "Old"}}));
    // The same book without an extension: its default output is also a-meta.mobi, so the second
    // run below replaces the first one's result.
    testsupport::writeFile(tmp / "a", book({{503, "Old"}}));
    const std::string in = (tmp / "a.mobi").string();
    // The form with "=" is the one that lets a value begin with a dash.
    Outcome r = run({"rewrite-metadata", in, "--title=-1", "--author=-x"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    // One title option makes two of the three changes, since record 542 is added along with 503.
    EXPECT_TRUE(r.err.starts_with("replaced EXTH 503 (\"Old\" -> \"-1\")\n"
                                  "added EXTH 542 (4 bytes)\n"
                                  "added EXTH 100 (\"-x\")\n"
                                  "Rewrote 3 metadata fields in " + in + "\n"
                                  "Output written to " + (tmp / "a-meta.mobi").string() + "\n"))
        << r.err;
    EXPECT_TRUE(fs::exists(tmp / "a-meta.mobi"));
    // A value that looks like an option is never taken as one.
    EXPECT_EQ(run({"rewrite-metadata", in, "--title", "--author", "x"}).status, 2);

    r = run({"rewrite-metadata", (tmp / "a").string()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "No metadata changes needed for " + (tmp / "a").string() + "\nOutput written to " +
                         (tmp / "a-meta.mobi").string() + "\n");
    // Without changes the output has to be the input byte for byte, not a rebuilt file.
    EXPECT_EQ(testsupport::readFile(tmp / "a-meta.mobi"), testsupport::readFile(tmp / "a"));

    // The output may name the input: it is replaced whole.
    r = run({"rewrite-metadata", in, "-o", in, "--publisher", "P", "--report-json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "{\"input_path\":\"" + in + "\",\"output_path\":\"" + in +
                         "\",\"no_op\":false,\"cover_updated\":false,\"changes\":[{\"kind\":\"added\",\"exth_type\":101,"
                         "\"value\":\"P\"}]}\n");
    EXPECT_EQ(r.err, "");
    // The two inputs and a-meta.mobi make three, so replacing the input in place left no temporary
    // file.
    EXPECT_EQ(entries(tmp.path()), 3u);
}

TEST(RewriteCommand, RefusalsWriteNothing) {
    testsupport::TempDir tmp;
    testsupport::writeFile(tmp / "b.azw3", book({}));
    pb::Record0 drm;
    drm.encryption = 1;
    testsupport::writeFile(tmp / "drm.azw3", pb::palmdb({pb::record0(drm), "text"}));
    // These six bytes serve twice: as an image of no recognized kind, and later as a book too
    // short for the 78-byte PalmDB header.
    testsupport::writeFile(tmp / "cover.bmp", "BM....");
    const std::string in = (tmp / "b.azw3").string();
    const std::string out = (tmp / "out.azw3").string();
    const std::string series =
        "Error: --series and --series-index are not supported. They wrote EXTH 112 and 113, which are the source "
        "identifier and the ASIN, not series fields. The legacy converter emits no series record at all, so there is "
        "no correct record to write instead.\n";
    // Doc types are compared without regard to case, and the message shows the lower-case form.
    // The last two rows fix an order: an unreadable image is reported although the book has no
    // cover record, while the missing record is reported before the image's format is judged.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"--series", "3", "--title", "T"}, series},
        {{"--series-index", "3"}, series},
        {{"--doc-type", "NONE"}, "Error: --doc-type none has nothing to write; omit the flag instead\n"},
        {{"--doc-type", "Kindle"}, "Error: unknown --doc-type 'kindle' (expected 'none', 'ebok' or 'pdoc')\n"},
        {{"--cover", (tmp / "absent.jpg").string()},
         "Error: could not read cover image " + (tmp / "absent.jpg").string() + ": No such file or directory\n"},
        {{"--cover", (tmp / "cover.bmp").string()},
         "Error: cannot update cover: input has no existing cover record (EXTH 201)\n"},
    };
    for (const auto& [extra, message] : cases) {
        // JSON is requested each time to show that a refusal still goes to standard error as plain
        // text and leaves standard output empty.
        std::vector<std::string> args = {"rewrite-metadata", in, "-o", out, "--report-json"};
        args.insert(args.end(), extra.begin(), extra.end());
        const Outcome r = run(args);
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fs::exists(out)) << message;
    }
    // This book does have a cover record, value 0 and so record 2, which lets the run get as far
    // as the image format.
    testsupport::writeFile(tmp / "c.azw3", book({{201, pb::u32(0)}}));
    Outcome r = run({"rewrite-metadata", (tmp / "c.azw3").string(), "-o", out, "--cover", (tmp / "cover.bmp").string()});
    EXPECT_EQ(r.err, "Error: cover image bytes are not a recognized JPEG, PNG, or GIF\n");
    r = run({"rewrite-metadata", (tmp / "drm.azw3").string(), "-o", out, "--title", "T"});
    EXPECT_EQ(r.err, "Error: file is DRM-encrypted; refusing to rewrite\n");
    r = run({"rewrite-metadata", (tmp / "cover.bmp").string(), "-o", out});
    EXPECT_EQ(r.err, "Error: malformed MOBI header: file is 6 bytes, need at least 78 for PalmDB header\n");
    EXPECT_FALSE(fs::exists(out));
}

TEST(RewriteCommand, DryRunUsesAPrivateTemporaryFileAndLeavesNothing) {
    testsupport::TempDir tmp;
    testsupport::TempDir temp_folder;
    testsupport::writeFile(tmp / "d.azw3", book({{100, "A"}}));
    const std::string in = (tmp / "d.azw3").string();
    // TMPDIR points to an empty folder of the test's own, so whatever the dry run leaves there can
    // be counted.
    Outcome r = run({"rewrite-metadata", in, "--dry-run", "--author", "B"}, temp_folder.path());
    EXPECT_EQ(r.status, 0);
    // An author is changed by removing the old record and adding a new one, so one option counts
    // as two fields. A title is reported as one replacement instead.
    EXPECT_EQ(r.err, "(dry-run) removed EXTH 100 (\"A\")\n(dry-run) added EXTH 100 (\"B\")\n"
                     "(dry-run) Rewrote 2 metadata fields in " + in + "\n");
    r = run({"rewrite-metadata", in, "--dry-run", "--author", "B", "--report-json"}, temp_folder.path());
    const std::string prefix = "{\"input_path\":\"" + in + "\",\"output_path\":\"" + temp_folder.path().string() +
                               "/flintmoor_rewrite_metadata_dryrun_";
    EXPECT_TRUE(r.out.starts_with(prefix)) << r.out;
    // The key with its quotes, the colon and the opening quote take 13 + 1 + 1 = 15 characters, so
    // the path starts there and runs to the next quote.
    const auto at = r.out.find("\"output_path\":\"") + 15;
    const fs::path written = r.out.substr(at, r.out.find('"', at) - at);
    EXPECT_TRUE(written.string().ends_with(".bin")) << written;
    EXPECT_FALSE(fs::exists(written));
    EXPECT_EQ(entries(temp_folder.path()), 0u);
    // The one entry is the input itself.
    EXPECT_EQ(entries(tmp.path()), 1u);
    // A failing dry run leaves nothing either.
    r = run({"rewrite-metadata", (tmp / "nothing.azw3").string(), "--dry-run", "--title", "T"}, temp_folder.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(entries(temp_folder.path()), 0u);
}

TEST(RewriteCommand, HdContainerWarningComesFirst) {
    testsupport::TempDir tmp;
    // The extra record becomes number 4 and begins with "CRES". The book has no cover record, so
    // the run must fail after the warning has been given.
    testsupport::writeFile(tmp / "hd.azw3", book({}, {"CRES" + std::string(20, '\0')}));
    testsupport::writeFile(tmp / "c.jpg", "\xFF\xD8\xFF\xE0 not decodable");
    const Outcome r = run({"rewrite-metadata", (tmp / "hd.azw3").string(), "--cover", (tmp / "c.jpg").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "Warning: this book has an HD image container; the full-resolution copy of the old cover is left "
                     "in place. Rebuild from source to replace both.\n"
                     "Error: cannot update cover: input has no existing cover record (EXTH 201)\n");
}

// A Windows-1252 book given characters it can't hold: exit 0, the loss said on stderr in both report forms and
// listed in the JSON; the JSON alone is on stdout.
TEST(RewriteCommand, CharactersTheEncodingLacksAreReported) {
    testsupport::TempDir tmp;
    pb::Record0 r;
    r.encoding = 1252;
    r.exth = {{503, "Old"}};
    testsupport::writeFile(tmp / "w.mobi", pb::palmdb({pb::record0(r), "text"}));
    const std::string in = (tmp / "w.mobi").string(), out = (tmp / "o.mobi").string();
    const std::string warning =
        "Warning: EXTH 503 \"Ćma\": the book's text encoding, Windows-1252, has no Ć; written as \"?\"";
    Outcome o = run({"rewrite-metadata", in, "-o", out, "--title", "Ćma"});
    EXPECT_EQ(o.status, 0) << o.err;
    // The change line shows the value as it was stored, "?ma", while the warning above it quotes
    // what was asked for.
    EXPECT_TRUE(o.err.starts_with(warning + "\nreplaced EXTH 503 (\"Old\" -> \"?ma\")\n")) << o.err;
    o = run({"rewrite-metadata", in, "-o", out, "--title", "Ćma", "--report-json"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err, warning + "\n");
    EXPECT_TRUE(o.out.ends_with("],\"warnings\":[\"Warning: EXTH 503 \\\"Ćma\\\": the book's text encoding, "
                                "Windows-1252, has no Ć; written as \\\"?\\\"\"]}\n"))
        << o.out;
}

TEST(DumpCommand, PrintsTheTextUnchangedOrOneError) {
    testsupport::TempDir tmp;
    const std::string file = book({{100, "A"}});
    testsupport::writeFile(tmp / "e.azw3", file);
    Outcome r = run({"dump", (tmp / "e.azw3").string()});
    EXPECT_EQ(r.status, 0);
    // The expected text comes from the library call on the same bytes, so this checks that the
    // command adds and drops nothing.
    EXPECT_EQ(r.out, flintmoor::mobi_dump::dump_bytes(file).value());
    EXPECT_EQ(r.err, "");
    testsupport::writeFile(tmp / "short", "abc");
    r = run({"dump", (tmp / "short").string()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "Error: could not dump " + (tmp / "short").string() + ": PalmDB header truncated: 3 bytes\n");
    // A book cut short: its last record lies past the end
    const std::string cut = file.substr(0, pb::record_offset(file, 3) - 1);
    testsupport::writeFile(tmp / "cut.azw3", cut);
    r = run({"dump", (tmp / "cut.azw3").string()});
    EXPECT_EQ(r.status, 1);
    // The records before the cut could still be read, but no partial dump may reach standard
    // output.
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("Error: could not dump " + (tmp / "cut.azw3").string() + ": record ")) << r.err;
    EXPECT_NE(r.err.find("the file is cut short"), std::string::npos) << r.err;
}

TEST(ThumbnailCommand, InstallsTileAndBackup) {
    testsupport::TempDir tmp;
    const fs::path kindle = tmp / "Kindle";
    // A documents folder alone is enough to pass as a Kindle, so the command has to create
    // system/thumbnails itself.
    fs::create_directories(kindle / "documents");
    testsupport::writeFile(tmp / "ok.azw3", book({{113, "B00ASIN"}, {501, "EBOK"}, {202, pb::u32(1)}}));
    // The name is made from the values of records 113 and 501, which is why both are needed.
    const std::string name = "thumbnail_B00ASIN_EBOK_portrait.jpg";
    const fs::path tile = kindle / "system" / "thumbnails" / name;
    const fs::path backup = kindle / "amazon-cover-bug" / name;
    const std::string tail = "Backup copy: " + backup.string() +
                             "\nEject the Kindle to see the tile update. If a later sync puts the Amazon placeholder "
                             "back, copy the backup over it again.\n";
    Outcome r = run({"thumbnail", (tmp / "ok.azw3").string(), "--kindle", kindle.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Wrote " + tile.string() + " (9 bytes)\n" + tail);
    EXPECT_EQ(testsupport::readFile(tile), "\xFF\xD8\xFF thumb");
    EXPECT_EQ(testsupport::readFile(backup), "\xFF\xD8\xFF thumb");
    // The same install with the option before the book. The tile now exists, so the report says
    // "Replaced".
    r = run({"thumbnail", "--kindle", kindle.string(), (tmp / "ok.azw3").string()});
    EXPECT_EQ(r.out, "Replaced " + tile.string() + " (9 bytes)\n" + tail);
    // One file in the folder means that the second run overwrote the tile and left no temporary
    // file beside it.
    EXPECT_EQ(entries(tile.parent_path()), 1u);
}

TEST(ThumbnailCommand, Refusals) {
    testsupport::TempDir tmp;
    const fs::path kindle = tmp / "Kindle";
    fs::create_directories(kindle / "system");
    const std::string pair_text =
        "Error: no EXTH 113/501 pair and thumbnail to build a device cover from; rebuild the book with --doc-type ebok\n";
    const std::vector<std::pair<std::vector<std::pair<std::uint32_t, std::string>>, std::string>> cases = {
        {{{113, "B00ASIN"}, {202, pb::u32(1)}}, pair_text},
        {{{113, "B00ASIN"}, {501, "EBOK"}}, pair_text},
        {{{113, ""}, {501, "EBOK"}, {202, pb::u32(1)}}, pair_text},
        {{{113, "a/b\"c"}, {501, "EBOK"}, {202, pb::u32(1)}},
         "Error: malformed MOBI header: EXTH 113/501 are \"a/b\\\"c\"/\"EBOK\", which cannot form a filename\n"},
        {{{113, ".."}, {501, "EB\\OK"}, {202, pb::u32(1)}},
         "Error: malformed MOBI header: EXTH 113/501 are \"..\"/\"EB\\\\OK\", which cannot form a filename\n"},
        {{{113, "a..b"}, {501, "EBOK"}, {202, pb::u32(1)}},
         "Error: malformed MOBI header: EXTH 113/501 are \"a..b\"/\"EBOK\", which cannot form a filename\n"},
        {{{113, "a\nb"}, {501, "EBOK"}, {202, pb::u32(1)}},
         "Error: malformed MOBI header: EXTH 113/501 are \"a\\nb\"/\"EBOK\", which cannot form a filename\n"},
        {{{113, std::string("a\0\x1b", 3)}, {501, "EBOK"}, {202, pb::u32(1)}},
         "Error: malformed MOBI header: EXTH 113/501 are \"a\\0\\u{1b}\"/\"EBOK\", which cannot form a filename\n"},
        {{{113, "B00ASIN"}, {501, "EBOK"}, {202, pb::u32(2)}},
         "Error: malformed MOBI header: thumbnail record 4 is out of bounds\n"},
    };
    for (const auto& [exth, message] : cases) {
        testsupport::writeFile(tmp / "t.azw3", book(exth));
        const Outcome r = run({"thumbnail", (tmp / "t.azw3").string(), "--kindle", kindle.string()});
        EXPECT_EQ(r.status, 1) << message;
        EXPECT_EQ(r.err, message);
        EXPECT_EQ(r.out, "");
    }
    // A file that is no MOBI at all, its type and creator full of control bytes: they are shown escaped.
    std::string junk(100, 'x');
    // The type takes bytes 60 to 63 and the creator 64 to 67. The file is 100 bytes long, so it
    // passes the length check and fails on these.
    junk.replace(60, 8, std::string("\x01\0\x1b[\x7fOBI", 8));
    testsupport::writeFile(tmp / "junk.azw3", junk);
    const Outcome notMobi = run({"thumbnail", (tmp / "junk.azw3").string(), "--kindle", kindle.string()});
    EXPECT_EQ(notMobi.status, 1);
    EXPECT_EQ(notMobi.err, "Error: not a MOBI file: PalmDB type/creator is \\u{1}\\0\\u{1b}[/\\u{7f}OBI, expected "
                           "BOOK/MOBI\n");
    EXPECT_FALSE(fs::exists(kindle / "amazon-cover-bug"));
    // The file still holds the last case, whose thumbnail is out of bounds, yet the message is
    // about the folder: the Kindle is checked before the book.
    const Outcome r = run({"thumbnail", (tmp / "t.azw3").string(), "--kindle", tmp.path().string()});
    EXPECT_EQ(r.err, "Error: " + tmp.path().string() +
                         " does not look like a mounted Kindle (no system/ or documents/ directory). Pass the volume "
                         "root, e.g. --kindle /Volumes/Kindle\n");
    EXPECT_EQ(run({"thumbnail", (tmp / "absent.azw3").string(), "--kindle", kindle.string()}).err,
              "Error: I/O error: No such file or directory\n");
}
