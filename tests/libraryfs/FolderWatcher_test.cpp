// The watched folder with real files in temporary folders: what is offered, when, together with what, and what is
// never offered.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "Catalog/Database/DatabasePool.hpp"
#include "Catalog/Database/TomeryDatabase.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "TestSupport.hpp"
#include "ThreadsSettle.hpp"

using namespace tomery;
using namespace std::chrono_literals;
using catalog::SettingKeys;
using libraryfs::FolderWatcher;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

// Runs posted work at once, on the posting thread.
class InlineExecutor final : public catalog::Executor {
public:
    void post(std::function<void()> work) override { work(); }
};

// One offer as it came: the file names and each file's size at that moment.
struct Offered {
    std::vector<std::string> names;
    std::vector<std::uintmax_t> sizes;
};

class OfferLog {
public:
    void record(const std::vector<fs::path>& paths) {
        Offered offered;
        for (const auto& path : paths) {
            offered.names.push_back(path.filename().string());
            std::error_code error;
            offered.sizes.push_back(fs::file_size(path, error));
        }
        std::lock_guard lock(mutex_);
        offers_.push_back(std::move(offered));
        changed_.notify_all();
    }
    // Waits (at most a minute, a guard against hangs) until `count` offers have come; answers all of them.
    std::vector<Offered> waitFor(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 60s, [&] { return offers_.size() >= count; });
        return offers_;
    }
    std::vector<Offered> all() {
        std::lock_guard lock(mutex_);
        return offers_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Offered> offers_;
};

std::vector<std::vector<std::string>> namesOf(const std::vector<Offered>& offers) {
    std::vector<std::vector<std::string>> names;
    for (const auto& offer : offers) names.push_back(offer.names);
    return names;
}

// The end record of an empty ZIP: what makes the bytes before it a whole ZIP.
const std::string zipEnd = std::string("PK\x05\x06", 4) + std::string(18, '\0');

// A PalmDB header with `offsets` as its records' starts.
std::string palmHeader(const std::vector<std::uint32_t>& offsets) {
    std::string header(78, '\0');
    header.replace(60, 8, "BOOKMOBI");
    header[76] = static_cast<char>(offsets.size() >> 8);
    header[77] = static_cast<char>(offsets.size() & 0xff);
    for (std::uint32_t offset : offsets) {
        for (int shift = 24; shift >= 0; shift -= 8) header += static_cast<char>(offset >> shift);
        header += std::string(4, '\0');
    }
    return header;
}

// Writes a file the watcher takes as a whole book of its format: `bytes` with a ZIP end record after them (EPUB),
// a PalmDB header of no records before them (Mobipocket), an end-of-file marker after them (PDF).
void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    std::string extension = path.extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".mobi" || extension == ".azw" || extension == ".azw3") out << palmHeader({});
    out << bytes;
    if (extension == ".epub") out << zipEnd;
    if (extension == ".pdf") out << "\n%%EOF\n";
}

void append(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out << bytes;
}

// Waits until the watcher's start time (the current second minus one) lies after every file made so far.
void letTheClockPass() { std::this_thread::sleep_for(2100ms); }

bool eventually(const std::function<bool()>& condition) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

}  // namespace

class FolderWatcherTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto pool = catalog::TomeryDatabase::open(dir / "data");
        ASSERT_TRUE(pool) << pool.error().description();
        settings = std::make_shared<catalog::SettingsStore>(*pool);
        fs::create_directories(downloads);
        fs::create_directories(library);
        ASSERT_TRUE(settings->set(SettingKeys::libraryLocation(), library.string()).wait());
        ASSERT_TRUE(settings->set(SettingKeys::watchFolderEnabled(), true).wait());
        ASSERT_TRUE(settings->set(SettingKeys::watchFolder(), catalog::WatchedFolder{downloads.string(), {}}).wait());
    }

    std::shared_ptr<FolderWatcher> makeWatcher(std::chrono::milliseconds settle = 300ms) {
        return FolderWatcher::create(
            settings, [log = log](const std::vector<fs::path>& paths) { log->record(paths); },
            std::make_shared<InlineExecutor>(), FolderWatcher::Timing{settle, 100ms});
    }

    double storedSince() { return settings->settings()->value(SettingKeys::watchFolderSince()); }

    TempDir dir;
    fs::path downloads = dir / "Downloads";
    fs::path library = dir / "Library";
    std::shared_ptr<catalog::SettingsStore> settings;
    std::shared_ptr<OfferLog> log = std::make_shared<OfferLog>();
};

TEST_F(FolderWatcherTest, FilesPresentAtStartAreNeverOfferedNewAndMovedInFilesAre) {
    write(downloads / "old.epub", "old");
    fs::create_directories(dir / "elsewhere");
    write(dir / "elsewhere" / "moved.epub", "moved in later");
    letTheClockPass();

    auto watcher = makeWatcher();
    watcher->start(false);
    ASSERT_EQ(watcher->watchedFolder(), downloads);
    EXPECT_TRUE(watcher->hasEvents());
    const double since = storedSince();
    EXPECT_GT(since, 0);
    EXPECT_EQ(since, std::floor(since));
    // A second later, so that the offering pass starts in a later second than the watcher.
    std::this_thread::sleep_for(1000ms);

    write(downloads / "new.epub", "new book");
    // Born before the start, but it arrived in the folder afterwards.
    fs::rename(dir / "elsewhere" / "moved.epub", downloads / "moved.epub");

    // Depending on how the two land in the passes they come in one offer or two.
    auto offeredNames = [&] {
        std::vector<std::string> names;
        for (const auto& offer : log->all()) names.insert(names.end(), offer.names.begin(), offer.names.end());
        std::ranges::sort(names);
        return names;
    };
    ASSERT_TRUE(eventually([&] { return offeredNames().size() >= 2; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(offeredNames(), (std::vector<std::string>{"moved.epub", "new.epub"}));
    // Nothing waits after the offer: the stored start moves on.
    EXPECT_TRUE(eventually([&] { return storedSince() > since; }));
}

TEST_F(FolderWatcherTest, OnlyBookFilesDirectlyInTheFolderAreOfferedSettledOnesInOneCallSortedByPath) {
    // Everything is there when watching starts and arrived after the stored start: the first pass sees it all.
    ASSERT_TRUE(settings->set(SettingKeys::watchFolderSince(), 1.0).wait());
    fs::create_directories(downloads / "sub");
    write(downloads / "sub" / "inner.epub", "in a subfolder");
    fs::create_directories(downloads / "folder.epub");
    write(downloads / ".hidden.epub", "hidden");
    write(downloads / "archive.zip", "zip");
    write(downloads / "notes.docx", "notes");
    write(downloads / "partial.epub.part", "partial");
    write(dir / "target.epub", "outside");
    fs::create_symlink(dir / "target.epub", downloads / "link.epub");
    write(downloads / "Loud.EPUB", "capitals count");
    write(downloads / "c.txt", "c");
    write(downloads / "a.pdf", "a");
    write(downloads / "b.azw3", "b");
    write(downloads / "d.mobi", "d");
    write(downloads / "e.azw", "e");

    auto watcher = makeWatcher();
    watcher->start(true);
    EXPECT_EQ(watcher->waitingCount(), 6u);
    log->waitFor(1);
    ASSERT_TRUE(eventually([&] { return watcher->waitingCount() == 0; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(namesOf(log->all()),
              (std::vector<std::vector<std::string>>{{"Loud.EPUB", "a.pdf", "b.azw3", "c.txt", "d.mobi", "e.azw"}}));
}

TEST_F(FolderWatcherTest, ASlowDownloadIsOfferedWhenCompleteTogetherWithTheFileItHeldBack) {
    // The engine's settle time: the download pauses up to 0.4 s between chunks for about four seconds.
    auto watcher = makeWatcher(2000ms);
    watcher->start(false);

    write(downloads / "finished.epub", std::string(5000, 'f'));
    const fs::path growing = downloads / "growing.epub";
    std::string chunk(4096, 'g');
    for (int i = 0; i < 10; ++i) {
        append(growing, i == 9 ? chunk + zipEnd : chunk);
        std::this_thread::sleep_for(400ms);
        EXPECT_TRUE(log->all().empty()) << "offered while the download was still growing";
    }

    auto offers = log->waitFor(1);
    ASSERT_EQ(offers.size(), 1u);
    EXPECT_EQ(offers[0].names, (std::vector<std::string>{"finished.epub", "growing.epub"}));
    EXPECT_EQ(offers[0].sizes, (std::vector<std::uintmax_t>{5000 + zipEnd.size(), 40960 + zipEnd.size()}));
}

// A download that pauses for longer than the settle time half-way is not offered until it is whole as a book of its
// format, then once, whole; a file that never gets whole goes as it is after fifteen settle times.
TEST_F(FolderWatcherTest, AHalfWrittenBookWaitsUntilItIsWholeAndIsOfferedOnce) {
    auto watcher = makeWatcher(300ms);
    watcher->start(false);
    std::this_thread::sleep_for(1100ms);  // a later second than the start

    std::string zip = "PK\x03\x04" + std::string(3000, 'z');
    const auto centralStart = static_cast<std::uint32_t>(zip.size());
    std::string central = "PK\x01\x02" + std::string(42, '\0');
    std::string end = zipEnd;
    const auto centralLength = static_cast<std::uint32_t>(central.size());
    for (int i = 0; i < 4; ++i) {
        end[12 + i] = static_cast<char>(centralLength >> (8 * i));
        end[16 + i] = static_cast<char>(centralStart >> (8 * i));
    }
    zip += central + end;
    const std::string mobi = palmHeader({102, 2000, 4000}) + std::string(6000 - 102, 'm');
    const struct {
        const char* name;
        const std::string& bytes;
    } books[] = {{"download.epub", zip}, {"download.azw3", mobi}};

    for (const auto& book : books) {
        SCOPED_TRACE(book.name);
        const auto before = log->all().size();
        const auto half = book.bytes.size() / 2;
        {
            std::ofstream out(downloads / book.name, std::ios::binary);
            out << book.bytes.substr(0, half);
        }
        std::this_thread::sleep_for(1500ms);  // five settle times
        EXPECT_EQ(log->all().size(), before) << "offered while half-written";
        append(downloads / book.name, book.bytes.substr(half));
        auto offers = log->waitFor(before + 1);
        ASSERT_EQ(offers.size(), before + 1);
        EXPECT_EQ(offers.back().names, std::vector<std::string>{book.name});
        EXPECT_EQ(offers.back().sizes, std::vector<std::uintmax_t>{book.bytes.size()});
    }

    const auto before = log->all().size();
    {
        std::ofstream out(downloads / "broken.epub", std::ios::binary);
        out << "not a zip at all";
    }
    std::this_thread::sleep_for(2000ms);
    EXPECT_EQ(log->all().size(), before);
    auto offers = log->waitFor(before + 1);
    ASSERT_EQ(offers.size(), before + 1);
    EXPECT_EQ(offers.back().names, std::vector<std::string>{"broken.epub"});
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(log->all().size(), before + 1) << "offered once";
}

TEST_F(FolderWatcherTest, ASettledFileWaitsForAGrowingOneAtMostFifteenSettleTimes) {
    // Settle 0.6 s: the finished file goes alone after 9 s while the other one still grows for 12 s.
    auto watcher = makeWatcher(600ms);
    watcher->start(false);

    write(downloads / "finished.epub", "done");
    const fs::path growing = downloads / "growing.epub";
    std::vector<Offered> whileGrowing;
    std::jthread writer([&] {
        for (int i = 0; i < 240; ++i) {
            append(growing, i == 239 ? "more" + zipEnd : "more");
            std::this_thread::sleep_for(50ms);
        }
        whileGrowing = log->all();
    });
    writer.join();

    EXPECT_EQ(namesOf(whileGrowing), (std::vector<std::vector<std::string>>{{"finished.epub"}}));
    auto offers = log->waitFor(2);
    ASSERT_EQ(offers.size(), 2u);
    EXPECT_EQ(offers[1].names, (std::vector<std::string>{"growing.epub"}));
    EXPECT_EQ(offers[1].sizes, (std::vector<std::uintmax_t>{240 * 4 + zipEnd.size()}));
}

TEST_F(FolderWatcherTest, AChangedFileIsOfferedAgainATouchedOneIsNot) {
    auto watcher = makeWatcher();
    watcher->start(false);

    write(downloads / "book.epub", "first edition");
    log->waitFor(1);

    // Same size and modification time: nothing to offer. The marker shows that a pass ran after it.
    ASSERT_EQ(::chmod((downloads / "book.epub").c_str(), 0600), 0);
    write(downloads / "marker1.epub", "m");
    log->waitFor(2);

    write(downloads / "book.epub", "second, longer edition");
    auto offers = log->waitFor(3);
    EXPECT_EQ(namesOf(offers),
              (std::vector<std::vector<std::string>>{{"book.epub"}, {"marker1.epub"}, {"book.epub"}}));
    EXPECT_EQ(offers[2].sizes, (std::vector<std::uintmax_t>{22 + zipEnd.size()}));
}

TEST_F(FolderWatcherTest, AFileThatGoesAwayBeforeItSettlesIsDropped) {
    auto watcher = makeWatcher(1000ms);
    watcher->start(false);

    write(downloads / "gone.epub", "soon gone");
    ASSERT_TRUE(eventually([&] { return watcher->waitingCount() == 1; }));
    fs::remove(downloads / "gone.epub");
    ASSERT_TRUE(eventually([&] { return watcher->waitingCount() == 0; }));
    write(downloads / "kept.epub", "kept");

    log->waitFor(1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(namesOf(log->all()), (std::vector<std::vector<std::string>>{{"kept.epub"}}));
}

TEST_F(FolderWatcherTest, TheLibraryFolderAndFoldersInsideItAreNeverWatched) {
    fs::create_directories(library / "Author");
    fs::create_directories(dir / "Library2");
    fs::create_directory_symlink(library, dir / "LibraryLink");
    write(dir / "file.epub", "not a folder");

    struct Case {
        fs::path folder;
        bool watched;
    };
    const std::vector<Case> cases = {
        {library, false},
        {library / "Author", false},
        {library / "Author" / ".." / ".", false},
        {dir / "LibraryLink", false},
        {dir / "LibraryLink" / "Author", false},
        {dir / "Library2", true},  // a name that only begins like the library's
        {downloads, true},
        {dir / "missing", false},
        {dir / "file.epub", false},
        {"", false},
    };
    for (const auto& c : cases) {
        auto resolved = FolderWatcher::resolveFolder({c.folder.string(), {}}, library);
        EXPECT_EQ(resolved.has_value(), c.watched) << c.folder;
        if (resolved) {
            EXPECT_EQ(*resolved, c.folder);
        }
    }

    // Through the settings: the library folder given as the watched folder leaves the watcher idle.
    auto watcher = makeWatcher();
    watcher->setFolder(library / "Author");
    EXPECT_EQ(settings->settings()->value(SettingKeys::watchFolder()).path, (library / "Author").string());
    watcher->start(false);
    EXPECT_FALSE(watcher->watchedFolder());
}

TEST_F(FolderWatcherTest, TurningWatchingOffForgetsEverythingAndOnAgainStartsFromNow) {
    auto watcher = makeWatcher();
    watcher->start(false);
    write(downloads / "first.epub", "1");
    log->waitFor(1);

    ASSERT_TRUE(settings->set(SettingKeys::watchFolderEnabled(), false).wait());
    watcher->start(false);
    EXPECT_FALSE(watcher->watchedFolder());
    EXPECT_FALSE(watcher->hasEvents());

    write(downloads / "while-off.epub", "arrived while off");
    letTheClockPass();
    ASSERT_TRUE(settings->set(SettingKeys::watchFolderEnabled(), true).wait());
    watcher->start(false);
    write(downloads / "after.epub", "after");

    log->waitFor(2);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(namesOf(log->all()), (std::vector<std::vector<std::string>>{{"first.epub"}, {"after.epub"}}));
}

TEST_F(FolderWatcherTest, StartingOnTheSameFolderChangesNothing) {
    auto watcher = makeWatcher(1000ms);
    watcher->start(false);
    const double since = storedSince();
    write(downloads / "book.epub", "b");
    ASSERT_TRUE(eventually([&] { return watcher->waitingCount() == 1; }));

    // The same path, reached again through the setting: no restart, the waiting file stays.
    ASSERT_TRUE(settings->set(SettingKeys::watchFolder(), catalog::WatchedFolder{downloads.string(), {}}).wait());
    watcher->start(false);
    EXPECT_EQ(watcher->waitingCount(), 1u);
    EXPECT_EQ(storedSince(), since);
    EXPECT_EQ(namesOf(log->waitFor(1)), (std::vector<std::vector<std::string>>{{"book.epub"}}));
}

TEST_F(FolderWatcherTest, AFileThatArrivedWhileNothingRanIsOfferedAtTheNextStart) {
    write(downloads / "before.epub", "before the first launch");
    letTheClockPass();
    {
        auto first = makeWatcher();
        first->start(false);
    }
    const double since = storedSince();
    ASSERT_GT(since, 0);

    // The app is closed: nothing watches while the file comes in.
    std::this_thread::sleep_for(1000ms);
    write(downloads / "while-closed.epub", "arrived while closed");

    auto next = makeWatcher();
    next->start(true);
    EXPECT_EQ(storedSince(), since);
    EXPECT_EQ(namesOf(log->waitFor(1)), (std::vector<std::vector<std::string>>{{"while-closed.epub"}}));
    EXPECT_TRUE(eventually([&] { return storedSince() > since; }));
}

TEST_F(FolderWatcherTest, KeepingSinceWithoutAStoredValueStartsFromNowAndStoresIt) {
    write(downloads / "before.epub", "before");
    letTheClockPass();
    ASSERT_EQ(storedSince(), 0);

    auto watcher = makeWatcher();
    watcher->start(true);
    EXPECT_GT(storedSince(), 0);
    write(downloads / "after.epub", "after");
    log->waitFor(1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(namesOf(log->all()), (std::vector<std::vector<std::string>>{{"after.epub"}}));
}

TEST_F(FolderWatcherTest, AnOfferOnTheWatchersThreadMayStopIt) {
    // The offer runs on the watcher's own thread and stops the watcher there; letting go later joins that thread.
    const int before = testsupport::threadCount();
    std::shared_ptr<FolderWatcher> owner;
    std::mutex mutex;
    std::condition_variable changed;
    bool stopped = false;
    owner = FolderWatcher::create(
        settings,
        [&](const std::vector<fs::path>& paths) {
            log->record(paths);
            owner->stop();
            std::lock_guard lock(mutex);
            stopped = true;
            changed.notify_all();
        },
        std::make_shared<InlineExecutor>(), FolderWatcher::Timing{300ms, 100ms});
    owner->start(false);
    write(downloads / "book.epub", "b");

    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return stopped; }));
    lock.unlock();
    // A later file goes unnoticed and nothing breaks.
    write(downloads / "later.epub", "l");
    std::this_thread::sleep_for(600ms);
    EXPECT_FALSE(owner->watchedFolder());
    owner.reset();
    EXPECT_TRUE(testsupport::threadsSettle(before)) << testsupport::threadCount() << " vs " << before;
    EXPECT_EQ(namesOf(log->all()), (std::vector<std::vector<std::string>>{{"book.epub"}}));
}
