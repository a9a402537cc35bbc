// The library scanner on real folder trees: which files are books, their stamps with sidecar times, walk order,
// and when a walk counts as complete.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "LibraryFS/Import/LibraryScanner.hpp"
#include "TestSupport.hpp"

using tomery::catalog::FileStamp;
using tomery::libraryfs::LibraryScanner;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Writes a file with the given modification time (whole seconds since 1970).
void make(const fs::path& path, std::string_view bytes, long modified = 1'000'000) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary and closes at the end of this statement, so no late write can
    // change the time set below.
    std::ofstream(path, std::ios::binary) << bytes;
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    // A failed assertion here leaves this helper but not the calling test, which goes on with the
    // file as it is.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Keeps the order of the walk, so comparing the list also checks the order. The paths are
// shortened as text, without touching the disk.
std::vector<std::string> relativePaths(const LibraryScanner::Result& result, const fs::path& root) {
    std::vector<std::string> paths;
    for (const auto& found : result.books) paths.push_back(fs::path(found.path).lexically_relative(root).string());
    return paths;
}

}  // namespace

TEST(LibraryScannerTest, ListsVisibleEPUBFilesInWalkOrderWithTheirStamps) {
    TempDir dir;
    const fs::path root = dir / "Library";
    // The extension is matched whatever its case. The five bytes and the time given here come back
    // as the stamp checked at the end.
    make(root / "Book.EPUB", "12345", 1'500'000);
    make(root / "book.mobi", "not listed");
    make(root / ".hidden.epub", "hidden");
    make(root / ".hidden" / "inside.epub", "in a hidden folder");
    make(root / "a" / "b.epub", "b");
    make(root / "a" / "c" / "d.epub", "d");
    fs::create_directories(root / "folder.epub");
    make(dir / "outside" / "o.epub", "outside");
    // Neither link may be followed: otherwise the outside book would be listed as "link.epub" or
    // "linked/o.epub".
    fs::create_symlink(dir / "outside" / "o.epub", root / "link.epub");
    fs::create_directory_symlink(dir / "outside", root / "linked");

    const auto result = LibraryScanner::scan(root);
    EXPECT_TRUE(result.complete);
    EXPECT_EQ(relativePaths(result, root), (std::vector<std::string>{"Book.EPUB", "a/b.epub", "a/c/d.epub"}));
    // Stops the test here when the list is empty, since the lines below read its first element.
    ASSERT_FALSE(result.books.empty());
    EXPECT_EQ(result.books[0].path, (root / "Book.EPUB").string());
    EXPECT_EQ(result.books[0].stamp, (FileStamp{5, 1'500'000}));
}

TEST(LibraryScannerTest, ASidecarInTheBooksOwnFolderMovesItsStampForward) {
    TempDir dir;
    const fs::path root = dir.path();
    // A stamp takes the latest time among the book and its sidecars: 1000 and 2000 give 2000 here,
    // while the older cover below, 2500 against 3000, leaves the book's own 3000.
    make(root / "newer-opf" / "book.epub", "x", 1000);
    make(root / "newer-opf" / "metadata.opf", "<package/>", 2000);
    make(root / "older-cover" / "book.epub", "x", 3000);
    make(root / "older-cover" / "Cover.JPG", "jpg", 2500);
    // All three times count and names are matched without regard to case, so 1000, 1500 and 1800
    // give 1800.
    make(root / "both" / "book.epub", "x", 1000);
    make(root / "both" / "cover.jpg", "jpg", 1500);
    make(root / "both" / "METADATA.OPF", "<package/>", 1800);
    // A cover one folder up belongs to no book below it, so the child keeps 1000 despite the 9000.
    make(root / "parent" / "cover.jpg", "jpg", 9000);
    make(root / "parent" / "child" / "book.epub", "x", 1000);
    make(root / "not-a-sidecar" / "book.epub", "x", 1000);
    make(root / "not-a-sidecar" / "cover.png", "png", 7000);
    // Makes a folder with a sidecar's name. That folder's own time is the present, so counting it
    // would move the stamp far past 1000.
    make(root / "not-a-sidecar" / "metadata.opf" / "file", "a folder named like a sidecar", 7000);

    // Keyed by the book's folder, so the order of the walk plays no part in this test.
    std::map<std::string, double> modified;
    const auto result = LibraryScanner::scan(root);
    for (const auto& found : result.books)
        modified[fs::path(found.path).parent_path().lexically_relative(root).string()] = found.stamp.modified;
    EXPECT_EQ(modified, (std::map<std::string, double>{{"both", 1800},
                                                       {"newer-opf", 2000},
                                                       {"not-a-sidecar", 1000},
                                                       {"older-cover", 3000},
                                                       {"parent/child", 1000}}));
}

TEST(LibraryScannerTest, RootsThatAreMissingOrFilesGiveNothingAndIncomplete) {
    TempDir dir;
    make(dir / "file.epub", "x");
    fs::create_directories(dir / "empty");

    const auto missing = LibraryScanner::scan(dir / "missing");
    EXPECT_TRUE(missing.books.empty());
    EXPECT_FALSE(missing.complete);
    const auto file = LibraryScanner::scan(dir / "file.epub");
    EXPECT_TRUE(file.books.empty());
    EXPECT_FALSE(file.complete);
    // An empty folder gives no books either but is complete. That flag is what tells a library
    // whose books are gone from a root that couldn't be walked.
    const auto empty = LibraryScanner::scan(dir / "empty");
    EXPECT_TRUE(empty.books.empty());
    EXPECT_TRUE(empty.complete);
}

TEST(LibraryScannerTest, AnUnreadableFolderMakesTheWalkIncompleteAndTheRestIsListed) {
    TempDir dir;
    const fs::path root = dir / "Library";
    make(root / "a.epub", "a");
    make(root / "locked" / "b.epub", "b");
    // Sorts after the locked folder, so finding this book shows that the walk carried on past the
    // failure.
    make(root / "z" / "c.epub", "c");
    // The child may run as another user and must be able to pass through the temporary folder to
    // reach the library.
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(root / "locked", fs::perms::none);

    // Root reads every folder: the walk then runs in a child process under an ordinary user.
    int pipeFds[2];
    // The child works on its own copy of memory, so its result has to come back through a pipe.
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        // The group goes first, since it can't be changed once root is given up. A child that
        // can't switch exits with 2, which fails the check on its status.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
        const auto result = LibraryScanner::scan(root);
        std::string report = result.complete ? "complete" : "incomplete";
        for (const auto& found : result.books) report += " " + fs::path(found.path).lexically_relative(root).string();
        (void)!::write(pipeFds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string report;
    char buffer[512];
    // Reads until the pipe reports its end, which comes only when every write end is closed; that
    // is why the parent closes its own copy first. Longer reports arrive in pieces and are joined.
    for (ssize_t got; (got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, got);
    ::close(pipeFds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Opened again before the assertions, so that the folder can be removed even when one of them
    // ends the test.
    fs::permissions(root / "locked", fs::perms::owner_all);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(report, "incomplete a.epub z/c.epub");
}
