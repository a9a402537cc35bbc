// Moves that never replace a file, free-name tests that see letter-case twins, and emptied-folder removal.
#include "LibraryFS/Files/EmptyFolders.hpp"
#include "LibraryFS/Files/FileMoves.hpp"
#include "LibraryFS/Files/FreeNames.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/stat.h>

namespace fs = std::filesystem;
using namespace tomery::libraryfs;
using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// A private folder on another file system than the temp folder, when the machine has one.
class OtherDeviceDir {
public:
    // mkdtemp replaces the six X characters in the string's own buffer, so pattern must be
    // writable and holds the real folder name only once the call has succeeded. Without /dev/shm,
    // or when mkdtemp fails, path_ stays empty.
    OtherDeviceDir() {
        std::string pattern = "/dev/shm/tomery-test-XXXXXX";
        if (fs::is_directory("/dev/shm") && ::mkdtemp(pattern.data())) path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the whole test program.
    ~OtherDeviceDir() {
        std::error_code e;
        if (!path_.empty()) fs::remove_all(path_, e);
    }
    const fs::path& path() const { return path_; }

private:
    // Empty when no folder could be made. Tests check this before they build paths from it, since
    // an empty path / "a.epub" would name a file in the working directory.
    fs::path path_;
};

// Equal device numbers mean both paths lie on one file system, where a rename is possible; between
// different ones rename fails and the bytes have to be copied. The cross-device tests compare two
// folders this way to learn whether that second route can be exercised.
dev_t deviceOf(const fs::path& p) {
    struct stat info {};
    ::stat(p.c_str(), &info);
    return info.st_dev;
}

}  // namespace

TEST(MoveItem, MovesAFileAndKeepsItsStamp) {
    TempDir dir;
    writeFile(dir / "a.epub", "book");
    // Taken before the move, because afterwards the source is no longer there to ask.
    const auto before = fs::last_write_time(dir / "a.epub");
    ASSERT_TRUE(moveItem(dir / "a.epub", dir / "b.epub"));
    EXPECT_FALSE(fs::exists(dir / "a.epub"));
    EXPECT_EQ(readFile(dir / "b.epub"), "book");
    EXPECT_EQ(fs::last_write_time(dir / "b.epub"), before);
}

TEST(MoveItem, NeverReplacesAnExistingFileOrFolder) {
    TempDir dir;
    writeFile(dir / "a.epub", "mine");
    writeFile(dir / "b.epub", "someone else's");
    fs::create_directory(dir / "folder");
    // The refused source has to survive the first turn, as the second turn moves the same a.epub
    // again, this time at a folder. A folder target is refused too; the file is not moved into it.
    for (const fs::path& target : {dir / "b.epub", dir / "folder"}) {
        auto moved = moveItem(dir / "a.epub", target);
        ASSERT_FALSE(moved);
        EXPECT_TRUE(moved.error().targetExists());
        EXPECT_NE(moved.error().message.find("already exists"), std::string::npos);
    }
    EXPECT_EQ(readFile(dir / "a.epub"), "mine");
    EXPECT_EQ(readFile(dir / "b.epub"), "someone else's");
}

TEST(MoveItem, ChangesOnlyTheLetterCase) {
    TempDir dir;
    writeFile(dir / "title.epub", "book");
    // The names differ in the case of one letter, so this target must not be refused as an
    // existing file.
    ASSERT_TRUE(moveItem(dir / "title.epub", dir / "Title.epub"));
    EXPECT_EQ(readFile(dir / "Title.epub"), "book");
    EXPECT_FALSE(fs::exists(dir / "title.epub"));
}

TEST(MoveItem, MissingSourceIsAnError) {
    TempDir dir;
    auto moved = moveItem(dir / "gone.epub", dir / "b.epub");
    ASSERT_FALSE(moved);
    // Callers can tell a missing source from a taken target: the error carries a system code that
    // compares with std::errc, beside targetExists().
    EXPECT_EQ(moved.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "b.epub"));
}

TEST(MoveItem, AcrossFileSystemsCopiesChecksAndRemovesTheSource) {
    TempDir dir;
    OtherDeviceDir other;
    // On a single device a plain rename would do, and none of the copying below would be put to
    // the test.
    if (other.path().empty() || deviceOf(other.path()) == deviceOf(dir.path()))
        GTEST_SKIP() << "no second file system";
    std::string bytes(300000, 'x');
    // 7919 % 251 is 138, so the bytes run 0, 138, 25 and so on, and repeat every 251 bytes. That
    // period doesn't divide the usual power-of-two buffer sizes, so a block copied twice or in the
    // wrong place changes the content. Zero bytes and bytes above 127 occur as well.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7919 % 251);
    writeFile(dir / "a.epub", bytes);
    fs::permissions(dir / "a.epub", fs::perms(0640));
    // Set after the content is written, since writing would put the current time back. The fixed
    // value can't be mistaken for the time of the copy.
    fs::last_write_time(dir / "a.epub", fs::file_time_type(std::chrono::seconds(1600000000)));

    ASSERT_TRUE(moveItem(dir / "a.epub", other.path() / "a.epub"));
    EXPECT_FALSE(fs::exists(dir / "a.epub"));
    EXPECT_EQ(readFile(other.path() / "a.epub"), bytes);
    // The mask keeps the nine read, write and execute bits, so that special mode bits play no part
    // in the comparison.
    EXPECT_EQ(fs::status(other.path() / "a.epub").permissions() & fs::perms::all, fs::perms(0640));
    EXPECT_EQ(fs::last_write_time(other.path() / "a.epub"), fs::file_time_type(std::chrono::seconds(1600000000)));
    // No temporary copy is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(other.path()), fs::directory_iterator()), 1);

    // Back again onto an existing file: refused before anything is copied, both files unchanged.
    writeFile(dir / "a.epub", "other book");
    auto refused = moveItem(other.path() / "a.epub", dir / "a.epub");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().targetExists());
    EXPECT_EQ(readFile(dir / "a.epub"), "other book");
    EXPECT_EQ(readFile(other.path() / "a.epub"), bytes);
    // The successful move emptied this folder and one file was written since, so a count above 1
    // would mean the refused move left a partial copy here.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(MoveItem, AcrossFileSystemsALockedSourceFolderLeavesNoCopy) {
    if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
    TempDir dir;
    OtherDeviceDir other;
    if (other.path().empty() || deviceOf(other.path()) == deviceOf(dir.path()))
        GTEST_SKIP() << "no second file system";
    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "a.epub", "book");
    // Mode 0555 still lets a.epub be read but forbids removing an entry from the folder. The copy
    // can therefore be made while the source can't be deleted, and the move has to take its copy
    // back, or the book would exist twice.
    fs::permissions(dir / "locked", fs::perms(0555));
    EXPECT_FALSE(moveItem(dir / "locked" / "a.epub", other.path() / "a.epub"));
    // Write permission has to return before the test ends, or the file inside could not be deleted
    // with the folder.
    fs::permissions(dir / "locked", fs::perms(0755));
    EXPECT_EQ(readFile(dir / "locked" / "a.epub"), "book");
    EXPECT_TRUE(fs::is_empty(other.path()));
}

// A move that must leave a file at every instant: the second copy is in place while the source still is.
TEST(PlaceCopy, LeavesTheSourceNeverReplacesAndWorksAcrossFileSystems) {
    TempDir dir;
    OtherDeviceDir other;
    // The target on the same file system is tested in every run; the other one joins when the
    // machine offers it, so this test shrinks instead of being skipped.
    std::vector<fs::path> targets = {dir / "b.epub"};
    if (!other.path().empty() && deviceOf(other.path()) != deviceOf(dir.path()))
        targets.push_back(other.path() / "b.epub");
    for (const auto& target : targets) {
        SCOPED_TRACE(target.string());
        writeFile(dir / "a.epub", "the book");
        ASSERT_TRUE(placeCopy(dir / "a.epub", target));
        EXPECT_EQ(readFile(dir / "a.epub"), "the book");
        EXPECT_EQ(readFile(target), "the book");
        EXPECT_TRUE(sameFile(dir / "a.epub", target));
        // The second call finds the target made by the first. It is refused even though the
        // content is identical.
        auto refused = placeCopy(dir / "a.epub", target);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().targetExists());
        // No temporary copy beside the target.
        EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
                  target.parent_path() == dir.path() ? 2 : 1);
        // Leaves the name free and the folder without the extra file again.
        fs::remove(target);
    }
    // The first eight bytes equal those of a.epub and a ninth follows, so comparing just the
    // length of the shorter file would wrongly report a match.
    writeFile(dir / "c.epub", "the bookX");
    writeFile(dir / "d.epub", "the book");
    EXPECT_FALSE(sameFile(dir / "a.epub", dir / "c.epub"));
    EXPECT_TRUE(sameFile(dir / "a.epub", dir / "d.epub")) << "the same bytes";
    // A file that can't be found makes the comparison false, not an error.
    EXPECT_FALSE(sameFile(dir / "a.epub", dir / "none.epub"));
    EXPECT_FALSE(placeCopy(dir / "none.epub", dir / "e.epub"));
    // The failed copy must not leave an empty target, which would count as an existing file on the
    // next try.
    EXPECT_FALSE(fs::exists(dir / "e.epub"));
}

TEST(FileSHA256, DigestsTheBytes) {
    TempDir dir;
    writeFile(dir / "abc", "abc");
    // The digest is returned as 64 lowercase hex digits, so comparisons with stored text depend on
    // that case.
    EXPECT_EQ(fileSHA256(dir / "abc").value(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(fileSHA256(dir / "missing"));
}

TEST(FreeNames, KeysFoldLetterCaseAndComposition) {
    // The key covers the whole path: the folder /Lib is folded along with the file name and its
    // extension.
    EXPECT_EQ(nameKey("/Lib/Title.EPUB"), nameKey("/lib/title.epub"));
    // The left side mixes both forms, E plus a combining accent (CC 81) and then a composed é (C3
    // A9). Equal keys need composition and letter case folded together.
    EXPECT_EQ(nameKey("/lib/E\xCC\x81t\xC3\xA9"), nameKey("/lib/\xC3\xA9T\xC3\x89"));  // É composed or not
    EXPECT_NE(nameKey("/lib/a"), nameKey("/lib/b"));
}

TEST(FreeNames, CandidatesAgainstDiskOwnAndClaimedPaths) {
    TempDir dir;
    const std::string d = dir.path().string();
    writeFile(dir / "Taken.epub", "x");
    writeFile(dir / "mine.epub", "x");
    writeFile(dir / "Twin.azw3", "x");
    fs::create_directory(dir / "Folder.epub");

    // One call of isFreeName and its expected answer. The paths in own are given as written, while
    // claimed holds nameKey results; a raw path put into claimed would miss its case twins.
    struct Case {
        const char* what;
        std::vector<std::string> candidates;
        std::unordered_set<std::string> own;
        std::unordered_set<std::string> claimed;
        bool free;
    };
    // A set of candidates is free only if each of them is. In the two-format case twin.epub alone
    // would pass, but twin.azw3 meets Twin.azw3 on disk and fails the pair. The book's own path is
    // accepted ahead of both the disk and the claims.
    const std::vector<Case> cases = {
        {"nothing there", {d + "/New.epub"}, {}, {}, true},
        {"a file at the path", {d + "/Taken.epub"}, {}, {}, false},
        {"a folder at the path", {d + "/Folder.epub"}, {}, {}, false},
        {"a sibling differing in case", {d + "/taken.epub"}, {}, {}, false},
        {"the book's own file", {d + "/mine.epub"}, {d + "/mine.epub"}, {}, true},
        {"own file in another case", {d + "/MINE.epub"}, {d + "/mine.epub"}, {}, true},
        {"one of two formats taken by case twin", {d + "/twin.epub", d + "/twin.azw3"}, {}, {}, false},
        {"claimed earlier in another case", {d + "/New.epub"}, {}, {nameKey(d + "/NEW.EPUB")}, false},
        {"a folder that doesn't exist yet", {d + "/no/such/folder/A.epub"}, {}, {}, true},
        {"own path wins over a claim", {d + "/mine.epub"}, {d + "/mine.epub"}, {nameKey(d + "/mine.epub")}, true},
    };
    for (const auto& c : cases) EXPECT_EQ(isFreeName(c.candidates, c.own, c.claimed), c.free) << c.what;
}

TEST(FreeNames, ClaimedNamesAreTakenForLaterCandidates) {
    TempDir dir;
    std::unordered_set<std::string> claimed;
    const std::vector<std::string> first = {(dir / "T.epub").string(), (dir / "T.pdf").string()};
    ASSERT_TRUE(isFreeName(first, {}, claimed));
    // Nothing is written to disk here, so the refusal of t.pdf below can come only from the keys
    // that claimNames added to the set.
    claimNames(first, claimed);
    EXPECT_FALSE(isFreeName({(dir / "t.pdf").string()}, {}, claimed));
    EXPECT_TRUE(isFreeName({(dir / "T (2).epub").string()}, {}, claimed));
}

TEST(RemoveEmptyFolders, RemovesEmptiedFoldersUpToTheRoot) {
    TempDir dir;
    const fs::path root = dir / "Library";
    fs::create_directories(root / "Author" / "Series" / "01 - Title");
    writeFile(root / "Author" / "Series" / ".DS_Store", "junk");
    writeFile(root / ".DS_Store", "junk");
    // Climbs from the start folder: "01 - Title" is empty and goes, Series holds just .DS_Store
    // and counts as empty, then Author has nothing left. The root is a stop, so it stays and so
    // does its own .DS_Store.
    removeEmptyFolders(root / "Author" / "Series" / "01 - Title", {root});
    EXPECT_FALSE(fs::exists(root / "Author"));
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::exists(root / ".DS_Store"));
}

TEST(RemoveEmptyFolders, StopsAtTheFirstFolderInUse) {
    TempDir dir;
    const fs::path root = dir / "Library";
    fs::create_directories(root / "A" / "B" / "C");
    writeFile(root / "A" / "B" / ".DS_Store", "junk");
    writeFile(root / "A" / "B" / ".localized", "");
    // C goes, but .localized keeps B in use although .DS_Store beside it would not. A and the root
    // are then out of reach.
    removeEmptyFolders(root / "A" / "B" / "C", {root});
    EXPECT_FALSE(fs::exists(root / "A" / "B" / "C"));
    EXPECT_TRUE(fs::exists(root / "A" / "B" / ".localized"));

    writeFile(root / "A" / "B" / "ds_store", "");  // only the exact name is junk
    fs::remove(root / "A" / "B" / ".localized");
    // With .localized gone, ds_store without its leading dot is what keeps B.
    removeEmptyFolders(root / "A" / "B", {root});
    EXPECT_TRUE(fs::exists(root / "A" / "B"));
}

TEST(RemoveEmptyFolders, RecognisesStopsWrittenAnyWay) {
    TempDir dir;
    const fs::path root = dir / "Library";
    fs::create_directories(root / "sub");
    fs::create_symlink(root, dir / "link");
    // Four spellings of one folder, the last through a symlink. Comparing path text would miss
    // them and let the climb run past the root.
    const std::vector<fs::path> spellings = {root.string() + "/.", root.string() + "/", root / "sub" / "..",
                                             dir / "link"};
    for (const auto& stop : spellings) {
        // Made anew each turn, as the previous turn removed both levels.
        fs::create_directories(root / "A" / "B");
        removeEmptyFolders(root / "A" / "B", {stop});
        EXPECT_TRUE(fs::is_directory(root)) << stop;
        EXPECT_FALSE(fs::exists(root / "A")) << stop;
    }
    // The root itself, started from directly, stays.
    fs::remove(root / "sub");
    // With sub gone the root is empty, so nothing but the stop protects it.
    removeEmptyFolders(root, {root.string() + "/."});
    EXPECT_TRUE(fs::is_directory(root));
}

TEST(RemoveEmptyFolders, NeverRemovesAFolderAboveAStop) {
    TempDir dir;
    // A library root that has gone (or not been made yet): its empty parent still stays.
    fs::create_directories(dir / "Books");
    // The start lies above the stop here, so a climb that merely waits to meet the stop would
    // never meet it and would remove Books.
    removeEmptyFolders(dir / "Books", {dir / "Books" / "Library"});
    EXPECT_TRUE(fs::is_directory(dir / "Books"));

    // Two roots: cleaning inside one never walks into or above the other.
    fs::create_directories(dir / "Old" / "A");
    fs::create_directories(dir / "Deleted" / "12");
    // Each call empties one root completely. Both roots are passed as stops both times, so neither
    // is removed for being empty.
    removeEmptyFolders(dir / "Deleted" / "12", {dir / "Old", dir / "Deleted"});
    removeEmptyFolders(dir / "Old" / "A", {dir / "Old", dir / "Deleted"});
    EXPECT_FALSE(fs::exists(dir / "Deleted" / "12"));
    EXPECT_FALSE(fs::exists(dir / "Old" / "A"));
    EXPECT_TRUE(fs::is_directory(dir / "Old"));
    EXPECT_TRUE(fs::is_directory(dir / "Deleted"));
}

TEST(RemoveEmptyFolders, MissingFolderIsNoError) {
    TempDir dir;
    // Two levels are missing below an empty stop folder. The call returns nothing to check, so
    // what counts is that it doesn't throw and that the folder stays.
    removeEmptyFolders(dir / "nothing" / "here", {dir.path()});
    EXPECT_TRUE(fs::is_directory(dir.path()));
}
