// The Kindle copier on fake volumes: names on the device, the direct and converting roads with a scripted stand-in
// for the converter (it records its arguments, writes a log and an output, sleeps and exits as told), refusals,
// unplugging and cancelling; then the real converter from the build tree on sample books.
#include "Devices/KindleCopier.hpp"
#include "KindleVolumes.hpp"
#include "Metadata/MOBIFile.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

namespace fs = std::filesystem;
using devicetests::makeKindle;
using devicetests::put;
using tomery::devices::KindleCopier;
using tomery::libraryfs::MountedDevice;
using tomery::metadata::BookMetadata;
using Outcome = KindleCopier::Outcome;
using Failure = KindleCopier::Failure;
using Error = KindleCopier::Error;

// A converter program written as a shell script into `folder`.
struct FakeConverter {
    // The exit status, used only when sleepSeconds is 0, since a sleeping script never reaches its
    // exit line.
    int status = 0;
    // Goes to standard error as it is, bytes that are not UTF-8 included.
    std::string log;
    bool writesOutput = true;
    // Above 0, the script turns into a sleep after writing its output, so a test has time to
    // cancel it or look at its work folder.
    int sleepSeconds = 0;

    // Set by install, so they mean nothing before it. The script fills the last three while it
    // runs: its arguments, its process id and the permissions of the folder it writes to.
    fs::path program, record, pidFile, modeFile;

    // Writes the script from the fields as they are at that moment; changing a field afterwards
    // has no effect on the script.
    void install(const fs::path& folder) {
        program = folder / "fake-converter";
        record = folder / "argv";
        pidFile = folder / "pid";
        modeFile = folder / "mode";
        // The log goes through a file and cat, so its quotes, control characters and broken UTF-8
        // need no shell quoting.
        testsupport::writeFile(folder / "log.txt", log);
        std::string script = "#!/bin/sh\n";
        // Each argument ends in a zero byte, the one byte an argument can't contain. Line breaks
        // would not do as separators, because a book's description may hold them.
        script += "printf '%s\\0' \"$@\" > '" + record.string() + "'\n";
        script += "echo $$ > '" + pidFile.string() + "'\n";
        script += "cat '" + (folder / "log.txt").string() + "' >&2\n";
        script += "out=''; prev=''\n";
        // Takes the argument that follows -o as the output path, wherever it stands in the list.
        script += "for a in \"$@\"; do if [ \"$prev\" = '-o' ]; then out=\"$a\"; fi; prev=\"$a\"; done\n";
        // The permissions have to be noted while the script runs, because the copier removes its
        // work folder before the test can look.
        script += "stat -c %a \"$(dirname \"$out\")\" > '" + modeFile.string() + "'\n";
        if (writesOutput) script += "printf 'converted by fake' > \"$out\"\n";
        // exec keeps the process id, so the number in pidFile is that of the sleep itself. Without
        // it the shell would wait on a child, and ending the noted process would leave that child
        // running.
        if (sleepSeconds > 0) script += "exec sleep " + std::to_string(sleepSeconds) + "\n";
        script += "exit " + std::to_string(status) + "\n";
        testsupport::writeFile(program, script);
        fs::permissions(program, fs::perms::owner_all);
    }

    // The record is the first thing the script writes, so its absence means the converter was not
    // started.
    bool ran() const { return fs::exists(record); }
    // Cuts the record at its zero bytes. For "build", zero, "-o", zero, the zeros are at 5 and 8:
    // the first piece is 0 to 5, start moves to 6, and the second piece is 6 to 8. Empty arguments
    // are kept as empty strings.
    std::vector<std::string> arguments() const {
        std::vector<std::string> result;
        const auto bytes = testsupport::readFile(record);
        std::size_t start = 0;
        for (std::size_t at = 0; at < bytes.size(); ++at)
            if (bytes[at] == '\0') {
                result.push_back(bytes.substr(start, at - start));
                start = at + 1;
            }
        return result;
    }
};

// Gives each test a fake Kindle and a temporary folder of its own. TMPDIR points at that folder,
// so the copier's work folders land where workFolders can count them, and a leftover from
// elsewhere can't disturb the count.
class KindleCopierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The value is copied into a string because the setenv below may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv("TMPDIR")) oldTemp_ = old;
        temp = dir / "tmp";
        fs::create_directories(temp);
        setenv("TMPDIR", temp.c_str(), 1);
        const auto root = makeKindle(dir / "V", "Kindle");
        device = {root, "kindle", "SERIAL", "Kindle", root / "documents"};
        details.title = "The Sea";
        details.authors = {{"A. Writer"}};
    }
    // A variable that was unset must become unset again; setting it to an empty string would be a
    // different state for the tests that follow.
    void TearDown() override {
        if (oldTemp_)
            setenv("TMPDIR", oldTemp_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

    // The working folders left in the temporary folder.
    std::vector<fs::path> workFolders() const {
        // Goes by prefix alone, so folders a test makes itself under this prefix are counted too.
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(temp))
            if (entry.path().filename().string().starts_with("TomeryKindle-")) found.push_back(entry.path());
        return found;
    }
    // Everything in the books folder, by name.
    std::vector<std::string> onDevice() const {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(device.booksFolder))
            found.push_back(entry.path().filename().string());
        // Directory order is unspecified, and tests compare this list with a fixed one.
        std::sort(found.begin(), found.end());
        return found;
    }
    // Sources live beside the device and the temporary folder, not in them, so they show up in
    // neither onDevice nor workFolders.
    fs::path book(const std::string& name, std::string_view bytes = "the book's bytes") {
        const auto path = dir / "library" / name;
        put(path, bytes);
        return path;
    }
    // Each call installs the fake into a new numbered folder, so one fake's record can't pass for
    // another's run. The fake is taken by reference because install fills in the paths the test
    // reads later. Without a probe of its own, the copier gets plenty.
    KindleCopier fakeCopier(FakeConverter& fake, KindleCopier::FreeSpace space = {}) {
        const auto folder = dir / ("converter-" + std::to_string(++converters_));
        fs::create_directories(folder);
        fake.install(folder);
        return KindleCopier(fake.program, space ? std::move(space) : plenty);
    }
    // Reports 2^40 bytes, one tebibyte, so the space check passes whatever the disk running the
    // tests has left.
    static std::expected<std::uintmax_t, std::error_code> plenty(const fs::path&) { return 1ull << 40; }

    testsupport::TempDir dir;
    fs::path temp;
    MountedDevice device;
    BookMetadata details;
    // The first member asks for the library's details to be written into the copy, the second
    // picks the file name's form. Tests that pass {false} leave the form at its default, which
    // also gives title and author.
    KindleCopier::Options options{true, KindleCopier::NameStyle::titleAuthor};

private:
    std::optional<std::string> oldTemp_;
    int converters_ = 0;
};

TEST(KindleCopierNames, FileNames) {
    struct Case {
        std::string title, authors, extension;
        bool titleOnly;
        std::string expected;
    };
    // 130 times an e followed by a combining accent, three bytes each. The limit of 120 counts
    // what a reader sees as one character, so the expected name keeps 120 whole pairs, 360 bytes,
    // and no accent is parted from its letter.
    const std::string combining = [] {
        std::string s;
        for (int i = 0; i < 130; ++i) s += "e\xCC\x81";
        return s;
    }();
    std::string cutCombining;
    for (int i = 0; i < 120; ++i) cutCombining += "e\xCC\x81";
    // Forbidden characters, control characters and the zero-width space become spaces, runs of
    // spaces shrink to one, and spaces and dots are trimmed from the ends. Book stands in when
    // nothing is left. In the row with 119 x, the dot is character 120, so the cut leaves it last
    // and the trimming after the cut removes it.
    const std::vector<Case> cases = {
        {"The Sea", "A. Writer", "azw3", false, "The Sea - A. Writer.azw3"},
        {"The Sea", "A. Writer", "mobi", true, "The Sea.mobi"},
        {"The Sea", "", "mobi", false, "The Sea.mobi"},
        {"a/b: c?", "", "mobi", true, "a b c.mobi"},
        {"...", "", "mobi", false, "Book.mobi"},
        {" . . ", "", "mobi", false, "Book.mobi"},
        {"", "", "pdf", false, "Book.pdf"},
        {"", "A", "mobi", false, "- A.mobi"},
        {"A\\B*C\"D<E>F|G", "", "txt", false, "A B C D E F G.txt"},
        {"Tab\there\nand\xE2\x80\x8B" "zero  width", "", "mobi", false, "Tab here and zero width.mobi"},
        {"  Über   Straße  ", "Zoë & Ann", "azw", false, "Über Straße - Zoë & Ann.azw"},
        {std::string(200, 'x'), "", "mobi", false, std::string(120, 'x') + ".mobi"},
        {std::string(119, 'x') + ". y", "", "mobi", false, std::string(119, 'x') + ".mobi"},  // cut, then trimmed
        {combining, "", "mobi", false, cutCombining + ".mobi"},
        {"-30-", "--output=x", "mobi", false, "-30- - --output=x.mobi"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(KindleCopier::fileName(c.title, c.authors, c.extension, c.titleOnly), c.expected) << c.title;

    // The name must be known before any conversion, so it is worked out from the source's
    // extension: Kindle formats keep theirs in lower case, and the others get mobi, the format
    // they are converted to.
    EXPECT_EQ(KindleCopier::fileNameForSource("T", "", "AZW3", false), "T.azw3");
    EXPECT_EQ(KindleCopier::fileNameForSource("T", "", "epub", false), "T.mobi");
    EXPECT_EQ(KindleCopier::fileNameForSource("T", "", "docx", false), "T.mobi");
    EXPECT_EQ(KindleCopier::fileNameForSource("T", "", "KFX", false), "T.kfx");
}

TEST(KindleCopierNames, FailureTexts) {
    // The detail in brackets is the converter's last log line or its exit status;
    // ConversionFailures shows which.
    EXPECT_EQ(Failure::conversionFailed("X").description(), "couldn't convert the book (X)");
    EXPECT_EQ(Failure::fileMissing().description(), "the book's file is missing");
    EXPECT_EQ(Failure::deviceGone().description(), "the Kindle was disconnected");
    EXPECT_EQ(Failure::noConverter().description(), "Tomery's book converter is missing, so reinstall Tomery");
    EXPECT_EQ(Failure::notEnoughSpace().description(), "the Kindle is full");
    EXPECT_EQ(Failure::readOnly().description(), "the Kindle is read-only");
}

// The options ask for details, yet these formats can't take them: the outcome is still a plain
// copied, and the converter isn't started.
TEST_F(KindleCopierTest, DirectFormatsGoByteForByte) {
    FakeConverter fake;
    const auto copier = fakeCopier(fake);
    for (const std::string name : {"a.pdf", "b.txt", "c.kfx"}) {
        const auto source = book(name, "bytes of " + name);
        // A new title for each file keeps the target names apart. The title "a.pdf" gives "a.pdf -
        // A. Writer.pdf", as the extension in the title is not treated as one.
        details.title = name;
        const auto copied = copier.copy(source, details, std::nullopt, device, options);
        ASSERT_TRUE(copied) << copied.error().description();
        const auto extension = source.extension().string();
        const auto target = device.booksFolder / (name + " - A. Writer" + extension);
        EXPECT_EQ(*copied, (Outcome{Outcome::Kind::copied, target})) << name;
        EXPECT_EQ(testsupport::readFile(target), "bytes of " + name);
    }
    EXPECT_FALSE(fake.ran());
    EXPECT_TRUE(workFolders().empty());
    EXPECT_EQ(onDevice().size(), 3u);  // no partial file left
}

TEST_F(KindleCopierTest, UpperCaseExtensionIsKeptLowerCase) {
    const auto source = book("Book.AZW3");
    // Without a converter an AZW3 still goes over, as a plain copy, even though the options ask
    // for details.
    const auto copied = KindleCopier(std::nullopt).copy(source, details, std::nullopt, device, options);
    ASSERT_TRUE(copied) << copied.error().description();
    EXPECT_EQ(*copied, (Outcome{Outcome::Kind::copied, device.booksFolder / "The Sea - A. Writer.azw3"}));
}

// Only the name decides, not the content. The check comes before any work, so no converter runs
// and no work folder stays.
TEST_F(KindleCopierTest, ExistingNameIsAlreadyThere) {
    FakeConverter fake;
    const auto copier = fakeCopier(fake);
    put(device.booksFolder / "The Sea - A. Writer.mobi", "another book entirely");
    // The Kindle's names are matched without regard to case, so this file blocks "The Sea.azw3".
    put(device.booksFolder / "the sea.azw3", "differs only in case");

    // The name looked for is the one after conversion, .mobi, not the source's .epub.
    const auto epub = copier.copy(book("x.epub"), details, std::nullopt, device, options);
    ASSERT_TRUE(epub);
    EXPECT_EQ(*epub, (Outcome{Outcome::Kind::alreadyThere, device.booksFolder / "The Sea - A. Writer.mobi"}));

    const auto titled = copier.copy(book("y.azw3"), details, std::nullopt, device,
                                    {true, KindleCopier::NameStyle::title});
    ASSERT_TRUE(titled);
    // The location is the file's own spelling on the device, not the name the copier would have
    // used.
    EXPECT_EQ(*titled, (Outcome{Outcome::Kind::alreadyThere, device.booksFolder / "the sea.azw3"}));

    EXPECT_FALSE(fake.ran());
    EXPECT_TRUE(workFolders().empty());
    EXPECT_EQ(testsupport::readFile(device.booksFolder / "The Sea - A. Writer.mobi"), "another book entirely");
}

// Every value is joined to its option with an equals sign, so a title like -30- or an author like
// --output=x can't be read as an option by the converter.
TEST_F(KindleCopierTest, DetailsGoAsJoinedValues) {
    FakeConverter fake;
    const auto copier = fakeCopier(fake);
    const auto source = book("-book.azw3");
    details.title = "-30-";
    // The empty author is not passed to the converter but still takes part in the file name:
    // joining gives "--output=x &  & B", and the double space shrinks to one.
    details.authors = {{"--output=x"}, {""}, {"B"}};
    // A single space is not empty, so it is passed on as it is.
    details.publisher = " ";
    details.summary = "A summary\nwith lines";
    details.language = "en";
    details.isbn = "9780000000002";
    details.published = "2001-02-03";
    // Series, ASIN and the empty tag have no counterpart in the expected arguments below.
    details.seriesName = "Never passed";
    details.asin = "B00ABCDEFG";
    details.tags = {"sea", "", "-v"};

    const auto copied = copier.copy(source, details, std::nullopt, device, options);
    ASSERT_TRUE(copied) << copied.error().description();
    const auto target = device.booksFolder / "-30- - --output=x & & B.azw3";
    EXPECT_EQ(*copied, (Outcome{Outcome::Kind::copied, target}));
    EXPECT_EQ(testsupport::readFile(target), "converted by fake");

    const auto arguments = fake.arguments();
    ASSERT_GE(arguments.size(), 4u);
    // The work folder's name differs from run to run, so the output path is taken from the
    // arguments and only its fixed parts are checked.
    const auto output = fs::path(arguments[3]);
    EXPECT_EQ(output.filename(), "rewritten.azw3");
    EXPECT_TRUE(output.parent_path().filename().string().starts_with("TomeryKindle-"));
    const std::vector<std::string> expected = {
        "rewrite-metadata", source.string(), "-o", output.string(), "--title=-30-", "--author=--output=x",
        "--author=B", "--publisher= ", "--description=A summary\nwith lines", "--language=en",
        "--isbn=9780000000002", "--publication-date=2001-02-03", "--subject=sea", "--subject=-v"};
    EXPECT_EQ(arguments, expected);
    // Only the owner may enter the work folder. The line break comes from stat.
    EXPECT_EQ(testsupport::readFile(fake.modeFile), "700\n");
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(KindleCopierTest, FailedRewriteCopiesTheFileAsItWas) {
    // This fake writes an output and then fails. The exit status has to win: were the output used,
    // the copy would hold "converted by fake".
    FakeConverter failing{.status = 1, .log = "no\n", .writesOutput = true};
    const auto original = book("b.mobi", "original bytes");
    const auto copied = fakeCopier(failing).copy(original, details, std::nullopt, device, options);
    ASSERT_TRUE(copied) << copied.error().description();
    EXPECT_EQ(copied->kind, Outcome::Kind::copiedWithFileDetails);
    EXPECT_EQ(testsupport::readFile(copied->location), "original bytes");

    // A converter that can't be started: the same.
    const auto unstartable = KindleCopier(dir / "no-such-program", plenty)
                                 .copy(book("c.azw"), details, std::nullopt, device, options);
    ASSERT_TRUE(unstartable);
    EXPECT_EQ(unstartable->kind, Outcome::Kind::copiedWithFileDetails);

    // No converter at all, or no details wanted: a plain copy.
    details.title = "Other";
    // With no converter the outcome is copied, not copiedWithFileDetails: the latter is for a
    // rewrite that was tried and failed.
    const auto plain = KindleCopier(std::nullopt).copy(book("d.azw3", "d"), details, std::nullopt, device, options);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->kind, Outcome::Kind::copied);
    FakeConverter unused;
    details.title = "Third";
    const auto noDetails = fakeCopier(unused).copy(book("e.azw3", "e"), details, std::nullopt, device, {false});
    ASSERT_TRUE(noDetails);
    EXPECT_EQ(noDetails->kind, Outcome::Kind::copied);
    EXPECT_EQ(testsupport::readFile(noDetails->location), "e");
    EXPECT_FALSE(unused.ran());
    EXPECT_TRUE(workFolders().empty());
}

// The reported detail is the last log line that isn't empty, cut to 120 characters, or "exit" and
// the status when the log has none or isn't UTF-8. A line of two spaces counts as a line, and
// U+2028, vertical tab and form feed end lines too. Exit 0 without an output file is a failure as
// well.
TEST_F(KindleCopierTest, ConversionFailures) {
    const std::string longLine(300, 'z');
    struct Case {
        const char* name;
        FakeConverter fake;
        std::string detail;
    };
    std::vector<Case> cases = {
        {"last log line", {.status = 1, .log = "first\nX\n\n"}, "X"},
        {"empty log", {.status = 1, .log = ""}, "exit 1"},
        {"log of blank lines", {.status = 2, .log = "\n\r\n  \n"}, "  "},
        {"long line cut to 120", {.status = 1, .log = "a\r\n" + longLine}, std::string(120, 'z')},
        {"other line breaks", {.status = 3, .log = "one\xE2\x80\xA8two\x0Bthree\x0C"}, "three"},
        {"not UTF-8", {.status = 1, .log = "bad \xFF\n"}, "exit 1"},
        {"success without output", {.status = 0, .log = "", .writesOutput = false}, "exit 0"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto copier = fakeCopier(c.fake);
        const auto copied = copier.copy(book("x.epub"), details, std::nullopt, device, {false});
        ASSERT_FALSE(copied);
        EXPECT_EQ(copied.error(), Error(Failure::conversionFailed(c.detail)));
        // Nothing may reach the device, which also keeps the name free for the next case: all of
        // them use the same title.
        EXPECT_TRUE(onDevice().empty());
        EXPECT_TRUE(workFolders().empty());
    }
}

TEST_F(KindleCopierTest, OtherFormatsAreConvertedAsEPUB) {
    FakeConverter fake;
    const auto copied = fakeCopier(fake).copy(book("notes.docx"), details, std::nullopt, device, {false});
    ASSERT_TRUE(copied) << copied.error().description();
    EXPECT_EQ(*copied, (Outcome{Outcome::Kind::copied, device.booksFolder / "The Sea - A. Writer.mobi"}));
    const auto arguments = fake.arguments();
    // Stops the test before arguments[1] is read from a list that may be too short.
    ASSERT_EQ(arguments.size(), 7u);
    const fs::path work = fs::path(arguments[1]).parent_path();
    // The converter is given a book.epub in the work folder and not the source's own path, even
    // for a docx and without details to write.
    EXPECT_EQ(arguments, (std::vector<std::string>{"build", (work / "book.epub").string(), "-o",
                                                   (work / "book.mobi").string(), "--legacy-mobi",
                                                   "--no-embed-source", "--no-validate"}));
    EXPECT_EQ(testsupport::readFile(copied->location), "converted by fake");

    // An EPUB whose details can't be written (not a zip) is converted as it was.
    FakeConverter second;
    details.title = "Second";
    const auto tagged = fakeCopier(second).copy(book("broken.epub", "not a zip"), details, std::nullopt, device, options);
    ASSERT_TRUE(tagged) << tagged.error().description();
    // Failing to write the details doesn't stop the conversion; the outcome only says that the
    // file's own details were kept.
    EXPECT_EQ(tagged->kind, Outcome::Kind::copiedWithFileDetails);
}

TEST_F(KindleCopierTest, Refusals) {
    FakeConverter fake;
    const auto copier = fakeCopier(fake);
    EXPECT_EQ(copier.copy(dir / "library" / "missing.epub", details, std::nullopt, device, options).error(),
              Error(Failure::fileMissing()));

    // An AZW3 can fall back to a plain copy, but an EPUB needs the conversion, so a missing
    // converter is an error whether or not details are wanted. A program that can't be started is
    // reported the same way.
    for (const bool writeDetails : {true, false}) {
        const auto noConverter = KindleCopier(std::nullopt).copy(book("x.epub"), details, std::nullopt, device,
                                                                 {writeDetails});
        EXPECT_EQ(noConverter.error(), Error(Failure::noConverter()));
        const auto unstartable = KindleCopier(dir / "no-such-program").copy(book("x.epub"), details, std::nullopt,
                                                                            device, {writeDetails});
        EXPECT_EQ(unstartable.error(), Error(Failure::noConverter()));
    }

    // Only the books folder is missing here; the device's root still exists. That is enough to
    // count as disconnected.
    auto gone = device;
    gone.booksFolder = device.root / "missing";
    EXPECT_EQ(copier.copy(book("a.pdf"), details, std::nullopt, gone, options).error(), Error(Failure::deviceGone()));
    EXPECT_FALSE(fake.ran());
    EXPECT_TRUE(workFolders().empty());
}

// The book has 1000 bytes. Exactly 1000 free is refused and 1001 is enough: the free space must be
// greater than the size, not equal to it.
TEST_F(KindleCopierTest, FreeSpaceMustExceedTheSize) {
    const auto source = book("a.pdf", std::string(1000, 'p'));
    for (const std::uintmax_t free : {std::uintmax_t{0}, std::uintmax_t{999}, std::uintmax_t{1000}}) {
        const KindleCopier copier(std::nullopt, [&](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
            return free;
        });
        EXPECT_EQ(copier.copy(source, details, std::nullopt, device, options).error(),
                  Error(Failure::notEnoughSpace()))
            << free;
    }
    const KindleCopier roomy(std::nullopt, [](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
        return 1001;
    });
    // The name is still free here, because the refused attempts above left nothing on the device.
    EXPECT_TRUE(roomy.copy(source, details, std::nullopt, device, options));
    EXPECT_TRUE(workFolders().empty());
    // The real probe tells something for an ordinary folder.
    EXPECT_TRUE(KindleCopier::volumeFreeSpace(dir.path()));
    // A path that doesn't exist gives an error, not a size of 0, so a lost device isn't mistaken
    // for a full one.
    EXPECT_FALSE(KindleCopier::volumeFreeSpace(dir / "missing"));
}

TEST_F(KindleCopierTest, UnpluggedDuringTheTransfer) {
    // The probe runs right before the transfer: the books folder goes there.
    const KindleCopier copier(std::nullopt, [&](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
        fs::remove_all(device.booksFolder);
        return 1ull << 30;
    });
    const auto copied = copier.copy(book("a.pdf"), details, std::nullopt, device, options);
    EXPECT_EQ(copied.error(), Error(Failure::deviceGone()));
    // The copier must not create the books folder again: on an unplugged device that would put the
    // book on the computer's own disk.
    EXPECT_FALSE(fs::exists(device.booksFolder));
    EXPECT_TRUE(workFolders().empty());

    // Gone before the probe could tell: disconnected too.
    const KindleCopier failing(std::nullopt, [&](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
        return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
    });
    // The first copier's probe removed this folder. Without it, the copy would end as deviceGone
    // before the failing probe was asked.
    fs::create_directories(device.booksFolder);
    EXPECT_EQ(failing.copy(book("b.pdf"), details, std::nullopt, device, options).error(),
              Error(std::make_error_code(std::errc::no_such_file_or_directory)));
}

// A real volume that fills during the transfer (its free space looked ample), then one that is read-only: the
// failure says what happened to the Kindle, and no partial file stays.
TEST_F(KindleCopierTest, AVolumeThatFillsOrIsReadOnlySaysSo) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small volume needs root";
    const auto root = dir / "small";
    fs::create_directories(root);
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, "size=64k") != 0) GTEST_SKIP() << "tmpfs can't be mounted here";
    // Unmounts on each way out, a failed ASSERT included, and before the fixture's temporary
    // folder is destroyed, since locals go first. MNT_DETACH takes the mount away even while
    // something still has it open.
    struct Unmount {
        fs::path root;
        ~Unmount() { ::umount2(root.c_str(), MNT_DETACH); }
    } unmount{root};
    // Has to come after the mount, or the Kindle's folders would be hidden underneath it.
    makeKindle(dir.path(), "small");
    const MountedDevice small{root, "kindle", "SMALL", "Kindle", root / "documents"};
    const auto big = book("big.pdf", std::string(256 * 1024, 'p'));
    // The file is 256 KiB and the volume 64 KiB. With plenty as the probe the space check passes,
    // so the error must come from the writing itself.
    const auto full = KindleCopier(std::nullopt, plenty).copy(big, details, std::nullopt, small, options);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), Error(Failure::notEnoughSpace())) << full.error().description();
    EXPECT_TRUE(fs::is_empty(small.booksFolder)) << "no partial file";

    // Done last because makeKindle and the first copy need a writable volume.
    ASSERT_EQ(::mount("tmpfs", root.c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=64k"), 0);
    const auto readOnly =
        KindleCopier(std::nullopt, plenty).copy(book("small.pdf"), details, std::nullopt, small, options);
    ASSERT_FALSE(readOnly);
    EXPECT_EQ(readOnly.error(), Error(Failure::readOnly()));
    EXPECT_EQ(readOnly.error().description(), "the Kindle is read-only");
}

// What copies cut short left (a pulled device, a killed app): our own partial files go when the device is seen
// again, anything else there stays; work folders whose copy is gone go at the next start, one in use stays.
TEST_F(KindleCopierTest, LeftoversOfCopiesCutShortGo) {
    // Our partial files are a dot, a UUID and .partial. Both of these match, and the empty one
    // counts as well; .notes.partial has no UUID and must stay.
    put(device.booksFolder / ".6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F.partial", "half a bo");
    put(device.booksFolder / ".1B2C3D4E-5F60-4A1B-8C2D-3E4F5A6B7C8D.partial", "");
    put(device.booksFolder / ".notes.partial", "someone else's");
    put(device.booksFolder / "The Sea - A. Writer.azw3", "a book");
    const KindleCopier copier(std::nullopt, plenty);
    EXPECT_EQ(copier.removeLeftovers(device), 2u);
    EXPECT_EQ(onDevice(), (std::vector<std::string>{".notes.partial", "The Sea - A. Writer.azw3"}));

    const auto abandoned = temp / "TomeryKindle-6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F";
    const auto inUse = temp / "TomeryKindle-1B2C3D4E-5F60-4A1B-8C2D-3E4F5A6B7C8D";
    put(abandoned / "book.epub", std::string(4096, 'e'));
    put(abandoned / "book.mobi", "half");
    put(inUse / "book.epub", "converting");
    put(temp / "TomeryKindle-notes" / "keep", "not ours");
    // The lock belongs to this opening of the folder. The copier opens it anew, so it meets the
    // lock as another process would, although both run in the same process here.
    const int held = ::open(inUse.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    // One of three: inUse is locked, and the notes folder has no UUID in its name. Closing the
    // descriptor afterwards releases the lock, which makes inUse abandoned for the second call
    // below.
    EXPECT_EQ(KindleCopier::removeAbandonedWorkFolders(temp), 1u);
    ::close(held);
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(inUse / "book.epub"));
    EXPECT_TRUE(fs::exists(temp / "TomeryKindle-notes" / "keep"));
    // workFolders counts by prefix, so this folder would spoil the counts below.
    fs::remove_all(temp / "TomeryKindle-notes");

    // A copy's own work folder is locked while it converts: a start beside it leaves it alone.
    FakeConverter slow{.sleepSeconds = 60};
    const auto converting = fakeCopier(slow);
    const auto source = book("a.epub");
    std::stop_source stop;
    std::jthread copy([&] { (void)converting.copy(source, details, std::nullopt, device, options, stop.get_token()); });
    // The shell creates the file before echo writes to it, so existing isn't enough: the loop
    // waits until there is content. By then the converter runs and the copy's work folder is in
    // place.
    while (!fs::exists(slow.pidFile) || testsupport::readFile(slow.pidFile).empty())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The folder named by inUse, unlocked by now, and the one of the running copy.
    EXPECT_EQ(workFolders().size(), 2u);
    EXPECT_EQ(KindleCopier::removeAbandonedWorkFolders(temp), 1u) << "only the one nobody holds any more";
    EXPECT_EQ(workFolders().size(), 1u);
    // Without this the join would wait for the whole 60 seconds of the fake's sleep.
    stop.request_stop();
    copy.join();
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(KindleCopierTest, NameTakenSinceTheCheckIsNeverReplaced) {
    const auto target = device.booksFolder / "The Sea - A. Writer.pdf";
    // The probe runs after the check for existing names and before the transfer, so writing the
    // file there plays a book that arrives in between.
    const KindleCopier copier(std::nullopt, [&](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
        testsupport::writeFile(target, "arrived meanwhile");
        return 1ull << 30;
    });
    const auto copied = copier.copy(book("a.pdf"), details, std::nullopt, device, options);
    ASSERT_TRUE(copied);
    // The late arrival is reported like a name found at the start: a success of kind alreadyThere,
    // not an error.
    EXPECT_EQ(*copied, (Outcome{Outcome::Kind::alreadyThere, target}));
    EXPECT_EQ(testsupport::readFile(target), "arrived meanwhile");
    EXPECT_EQ(onDevice(), std::vector<std::string>{target.filename().string()});  // no partial file
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(KindleCopierTest, CancellingAConversionEndsTheConverter) {
    FakeConverter slow{.status = 0, .log = "working\n", .writesOutput = true, .sleepSeconds = 60};
    const auto copier = fakeCopier(slow);
    std::stop_source stop;
    std::jthread canceller([&] {
        while (!fs::exists(slow.pidFile) || testsupport::readFile(slow.pidFile).empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Gives the script time to get from noting its process id to the sleep, so the stop meets
        // a converter that is busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        stop.request_stop();
    });
    const auto copied = copier.copy(book("x.epub"), details, std::nullopt, device, {false}, stop.get_token());
    canceller.join();
    EXPECT_EQ(copied.error().kind, Error::Kind::cancelled);
    // The script became the sleep through exec, so this is the process the copier had to end.
    const pid_t child = std::stoi(testsupport::readFile(slow.pidFile));
    // Signal 0 sends nothing and only asks whether the process exists. One that was killed but not
    // waited for would still be found, so ESRCH shows that the copier did both.
    EXPECT_EQ(::kill(child, 0), -1);  // reaped: no such process any more
    EXPECT_EQ(errno, ESRCH);
    EXPECT_TRUE(workFolders().empty());
    EXPECT_TRUE(onDevice().empty());
}

// The stop is requested before copy is even called, and no converter is involved: a plain copy
// must heed the token as well.
TEST_F(KindleCopierTest, StopBeforeTheTransfer) {
    std::stop_source stop;
    stop.request_stop();
    const auto copied = KindleCopier(std::nullopt).copy(book("a.pdf"), details, std::nullopt, device, options,
                                                        stop.get_token());
    EXPECT_EQ(copied.error().kind, Error::Kind::cancelled);
    EXPECT_TRUE(onDevice().empty());
    EXPECT_TRUE(workFolders().empty());
}

// The real converter, built beside the tests.
class RealConverterTest : public KindleCopierTest {
protected:
    // The base comes first: it stores the old TMPDIR, which TearDown restores even when the test
    // is skipped here.
    void SetUp() override {
        KindleCopierTest::SetUp();
        converter = testsupport::buildDir() / "flintmoor" / "flintmoor";
        if (!fs::exists(converter)) GTEST_SKIP() << "no converter at " << converter;
    }
    fs::path converter;
};

TEST_F(RealConverterTest, EPUBLandsConvertedWithTheLibraryDetails) {
    TOMERY_REQUIRE_FIXTURES();
    details.title = "Library Title";
    details.authors = {{"Library Author"}, {"Second Author"}};
    const auto copied = KindleCopier(converter).copy(testsupport::sampleBook("trees.epub"), details, std::nullopt,
                                                     device, options);
    ASSERT_TRUE(copied) << copied.error().description();
    const auto target = device.booksFolder / "Library Title - Library Author & Second Author.mobi";
    EXPECT_EQ(*copied, (Outcome{Outcome::Kind::copied, target}));
    // Reads the details back from the file on the device, which shows that the library's title
    // went into the book and not just into its name.
    const auto read = tomery::metadata::MOBIFile::readMetadata(target);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Library Title");
    EXPECT_EQ(onDevice().size(), 1u);
    EXPECT_TRUE(workFolders().empty());
}

TEST_F(RealConverterTest, MOBIGetsTheNewTitle) {
    TOMERY_REQUIRE_FIXTURES();
    details.title = "A New Title";
    details.authors = {{"New Author"}};
    const auto sample = testsupport::sampleKindleFile("sample-ncx.mobi");
    const auto copied = KindleCopier(converter).copy(sample, details, std::nullopt, device, options);
    ASSERT_TRUE(copied) << copied.error().description();
    // The kind copied means the rewrite succeeded; a failed one would give copiedWithFileDetails
    // and keep the old title.
    EXPECT_EQ(copied->kind, Outcome::Kind::copied);
    EXPECT_EQ(copied->location, device.booksFolder / "A New Title - New Author.mobi");
    const auto read = tomery::metadata::MOBIFile::readMetadata(copied->location);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "A New Title");

    // Without details the file goes as it is.
    const auto plain = KindleCopier(converter).copy(sample, details, std::nullopt, device,
                                                    {false, KindleCopier::NameStyle::title});
    ASSERT_TRUE(plain);
    EXPECT_EQ(testsupport::readFile(plain->location), testsupport::readFile(sample));
    EXPECT_TRUE(workFolders().empty());
}

}  // namespace
