// The device sender: its texts, and an engine on a temporary data directory copying to fake Kindle volumes with
// the real converter.
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/ReadStateStore.hpp"
#include "Devices/KindleCopier.hpp"
#include "Devices/KindleDriver.hpp"
#include "KindleVolumes.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/DeviceSender.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>

namespace {

namespace fs = std::filesystem;
using namespace tomery::catalog;
using namespace tomery::libraryfs;
using devicetests::KRDSWriter;
using devicetests::makeKindle;
using devicetests::put;
using Kind = KindleCopier::Outcome::Kind;

// Texts that name a book put its title in curly quotes, so expected strings are built from this.
const std::string longRoad = "\u201CThe Long Road\u201D";

// Only the state after the change varies, since that is what the summaries count by.
ReadStateChange change(ReadState after) {
    ReadStateChange c;
    c.title = "T";
    c.after.state = after;
    return c;
}

TEST(DeviceSenderTexts, JobTitlesAndCopySummaries) {
    // Anything but exactly one takes the plural, zero included.
    EXPECT_EQ(DeviceSender::copyJobTitle(3, "Kindle"), "Copying 3 books to Kindle");
    EXPECT_EQ(DeviceSender::copyJobTitle(1, "Paperwhite"), "Copying 1 book to Paperwhite");
    EXPECT_EQ(DeviceSender::copyJobTitle(0, "Paperwhite"), "Copying 0 books to Paperwhite");

    struct Case {
        std::int64_t copied, already, failed;
        std::optional<std::string> title;
        std::string text;
    };
    // With a title the text names that book and drops the counts. Without one it counts the
    // copies, zero included, and mentions the books already there only when there are some.
    const Case cases[] = {
        {0, 0, 0, {}, "Copied 0 books to Paperwhite"},
        {2, 0, 0, {}, "Copied 2 books to Paperwhite"},
        {1, 3, 0, {}, "Copied 1 book to Paperwhite, 3 already there"},
        {0, 2, 0, {}, "Copied 0 books to Paperwhite, 2 already there"},
        {1, 0, 0, "The Long Road", longRoad + " is on Paperwhite"},
        {0, 1, 0, "The Long Road", longRoad + " was already on Paperwhite"},
        // Books that failed are said only when there are some.
        {1, 1, 1, {}, "Copied 1 book to Paperwhite, 1 already there, 1 couldn\u2019t be copied"},
        {0, 0, 2, {}, "Copied 0 books to Paperwhite, 2 couldn\u2019t be copied"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DeviceSender::copySummary(c.copied, c.already, "Paperwhite", c.title, c.failed), c.text);
}

TEST(DeviceSenderTexts, ConnectionSummaries) {
    using Connection = DeviceSender::Connection;
    struct Case {
        bool owned;
        std::function<void(Connection&)> set;
        std::string text;
    };
    // The owner question comes first: a new device asks it even with a person set, and a device
    // without a person asks it even when not new, and both hide whatever else happened. Books
    // merely listed or not in Tomery still give "nothing new".
    const Case cases[] = {
        {true, [](Connection& c) { c.isNew = true, c.progressed = 2; }, "New device Kindle connected. Whose is it?"},
        {false, [](Connection& c) { c.progressed = 2, c.copied = 1; }, "New device Kindle connected. Whose is it?"},
        {true, [](Connection& c) { c.books = 5, c.notInTomery = 2; }, "Kindle: nothing new."},
        {true,
         [](Connection& c) {
             // Three changes but only two ended as read, so the text says 2. The held books come
             // last, with the hint on how to copy them.
             c.progressed = 1, c.copied = 1, c.held = 2;
             c.readChanges = {change(ReadState::read), change(ReadState::reading), change(ReadState::read)};
         },
         "Kindle: progress for 1 book, marked 2 books read, copied 1 waiting book, 2 waiting books aren\u2019t its "
         "owner\u2019s: copy them with Copy to Device."},
        {true, [](Connection& c) { c.held = 1; },
         "Kindle: 1 waiting book isn\u2019t its owner\u2019s: copy it with Copy to Device."},
        {true,
         [](Connection& c) {
             // The assignment's own summary is a full sentence start, so its first letter is
             // lowered to fit after the device name: "Gave" becomes "gave".
             c.assigned.emplace().summary = "Gave 3 books to Ann";
             c.copied = 2, c.failedCopies = 1;
         },
         "Kindle: gave 3 books to Ann, copied 2 waiting books, 1 couldn\u2019t be copied."},
    };
    for (const auto& c : cases) {
        Connection connection;
        connection.device.name = "Kindle";
        // Having a personID at all is what makes a device owned; the number itself plays no part
        // in the text.
        if (c.owned) connection.device.personID = 4;
        c.set(connection);
        EXPECT_EQ(connection.summary(), c.text);
    }

    Connection mixed;
    mixed.readChanges = {change(ReadState::reading), change(ReadState::read)};
    // Changes that end in another state are filtered out, leaving just the books the summary
    // counts as marked read.
    EXPECT_EQ(mixed.markedRead(), std::vector<ReadStateChange>{change(ReadState::read)});
}

TEST(DeviceSenderTexts, CopyOptionsFollowTheSettings) {
    // With no stored settings, details are written and files are named by title and author. The
    // changed settings below flip both, so neither option can be left at its default unnoticed.
    EXPECT_EQ(DeviceSender::copyOptions(LibrarySettings()), (KindleCopier::Options{true, KindleCopier::NameStyle::titleAuthor}));
    const LibrarySettings changed(
        LibrarySettings::Texts{{SettingKeys::deviceWriteDetails().name, settingText(false)},
                               {SettingKeys::deviceFileName().name, settingText(DeviceFileName::title)}});
    EXPECT_EQ(DeviceSender::copyOptions(changed), (KindleCopier::Options{false, KindleCopier::NameStyle::title}));
}

// Copies nothing: answers each file as copied to "documents/<file name>.azw3", fails files named "bad.epub", and
// queues the next of `later` for the device at each call.
struct ScriptedCopier : KindleCopier {
    std::shared_ptr<DeviceStore> devices;
    std::int64_t deviceID = 0;
    // The queue and the call log change inside copy(), which is const in the interface, hence
    // mutable here and below.
    mutable std::vector<std::int64_t> later;
    mutable std::vector<std::string> calls;
    mutable std::mutex mutex;

    std::expected<Outcome, Error> copy(const fs::path& file, const tomery::metadata::BookMetadata&,
                                       const std::optional<std::string>&, const MountedDevice& device,
                                       const Options&, std::stop_token) const override {
        std::lock_guard lock(mutex);
        calls.push_back(file.filename().string());
        // Queueing happens before the check for a failing file, so a copy that fails also brings
        // in the next book. The queue test relies on this to start its chain.
        if (!later.empty()) {
            (void)devices->queueBooks({later.front()}, deviceID, std::nullopt, 4e9);
            later.erase(later.begin());
        }
        if (file.filename() == "bad.epub") return std::unexpected(Error(Failure::conversionFailed("exit 1")));
        return Outcome{Kind::copied, device.booksFolder / (file.stem().string() + ".azw3")};
    }
};

// Sets up a whole engine whose data, library and volumes all lie in one temporary folder. Real
// parts do the finding and copying; only ejecting and the end of jobs are replaced by callbacks
// that record what they were given, which the tests then compare with the sender's answers.
class DeviceSenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        TOMERY_REQUIRE_FIXTURES();
        converter = testsupport::buildDir() / "flintmoor" / "flintmoor";
        // Copies run the real converter, so without a built one the tests are skipped rather than
        // failed.
        if (!fs::exists(converter)) GTEST_SKIP() << "the converter isn't built";
        volumes = dir / "volumes";
        Engine::Setup setup;
        setup.folder = dir / "data";
        setup.finder = {{std::make_shared<tomery::devices::KindleDriver>()}, DeviceFinder::fakeIdentity};
        setup.copier = std::make_shared<tomery::devices::KindleCopier>(converter);
        // The volume is only noted and stays in place, so a test can go on copying to it after an
        // eject.
        setup.eject = [this](const fs::path& root) -> std::expected<void, std::string> {
            std::lock_guard lock(mutex);
            ejected.push_back(root);
            return {};
        };
        // Each ended job is kept in order, and lastJob() reads the newest. Job titles, outcomes
        // and details are checked through it.
        setup.jobEnded = [this](const JobEnd& end) {
            std::lock_guard lock(mutex);
            ended.push_back(end);
        };
        auto opened = Engine::open(setup);
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
    }
    void TearDown() override {
        // TearDown also runs after SetUp was skipped or failed, when there is no engine to stop.
        if (engine) engine->stop();
    }

    const DeviceSender& sender() { return *engine->sender(); }

    // A library book whose file is a copy of a sample EPUB (or `bytes` when given).
    std::int64_t addBook(const std::string& title, const std::string& fileName = {},
                         const std::optional<std::string>& bytes = std::nullopt) {
        // The file is named after the title unless a name is given. Two books of one title need
        // different names, or the second would overwrite the first one's file.
        const auto file = dir / "library" / (fileName.empty() ? title + ".epub" : fileName);
        fs::create_directories(file.parent_path());
        if (bytes)
            testsupport::writeFile(file, *bytes);
        else
            fs::copy_file(testsupport::sampleBook("hefty-water.epub"), file, fs::copy_options::overwrite_existing);
        // The row is inserted directly, without a library scan. The author is the same for each
        // book, so a copy named by title and author comes out as "The Long Road - Ann Author".
        auto id = engine->database()->write([&](Connection& c) -> DbResult<std::int64_t> {
            if (auto s = c.execute("INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", "
                                   "\"sortTitle\", \"author\", \"authorSort\", \"addedAt\") VALUES (?, 1, 1, ?, ?, "
                                   "'Ann Author', 'Author, Ann', 1)",
                                   {file.string(), title, title});
                !s)
                return std::unexpected(s.error());
            return c.lastInsertedRowID();
        });
        EXPECT_TRUE(id);
        // After a failed insert this gives -1, an id no row here has.
        return id.value_or(-1);
    }
    std::int64_t addPerson(const std::string& name) {
        auto person = engine->people()->addPerson(name, "", 1);
        EXPECT_TRUE(person);
        return person ? person->id : -1;
    }
    template <class T>
    void set(const SettingKey<T>& key, const T& value) {
        // Waiting for the write lets the following step rely on the new setting. A failed
        // assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(engine->settings()->set(key, value).wait());
    }
    // A mounted Kindle "Kindle" with serial "K1".
    MountedDevice kindle() {
        // The volume is made at the first call only. A later call finds the existing one, with its
        // books still on it.
        auto found = engine->sender()->parts().finder.find(volumes);
        if (found.empty()) {
            put(makeKindle(volumes, "Kindle") / ".tomery-serial", "K1");
            found = engine->sender()->parts().finder.find(volumes);
        }
        EXPECT_EQ(found.size(), 1u);
        return found.front();
    }
    // The Kindle holding "The Sea", half read, which is also a library book.
    MountedDevice kindleReadingTheSea() {
        const auto mounted = kindle();
        put(mounted.booksFolder / "The Sea - Ann Author.azw3");
        // Reading progress lies in a .sdr folder beside the book, with the same base name, and is
        // read when the device connects.
        put(mounted.booksFolder / "The Sea - Ann Author.sdr" / "The Sea - Ann Author.azw3f",
            KRDSWriter::progress(0.5, 1'700'000'000'000));
        // Title and author match the file's name on the device, so the connection can pair them:
        // one book listed, none reported as not in Tomery.
        addBook("The Sea");
        return mounted;
    }
    // The device of `mounted` recorded, owned by `owner` when given.
    Device recorded(const MountedDevice& mounted, std::optional<std::int64_t> owner) {
        // Recording the connection beforehand means that a later deviceConnected() sees a known
        // device, not a new one.
        auto connected = engine->devices()->recordConnection(mounted.serial, mounted.kind, mounted.model, 1);
        EXPECT_TRUE(connected);
        if (owner) {
            EXPECT_TRUE(engine->devices()->assignPerson(connected->device.id, owner, false, 1));
        }
        // Read again from the store, because the device returned by recordConnection was taken
        // before the owner was assigned.
        return *engine->devices()->device(connected->device.id).value();
    }
    std::optional<JobEnd> lastJob() {
        std::lock_guard lock(mutex);
        return ended.empty() ? std::nullopt : std::optional(ended.back());
    }
    std::vector<std::string> documents(const MountedDevice& mounted) {
        std::vector<std::string> names;
        // Only plain files count, which leaves out the .sdr folders. Hidden files are included, so
        // leftovers would show up.
        for (const auto& entry : fs::directory_iterator(mounted.booksFolder))
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        // Directory entries come in no particular order, so they are sorted for comparison.
        std::sort(names.begin(), names.end());
        return names;
    }

    // Members are destroyed in reverse order, so the engine goes before the folder that holds its
    // data.
    testsupport::TempDir dir;
    fs::path volumes;
    fs::path converter;
    std::optional<Engine> engine;
    // Guards the two lists below, which the engine's callbacks append to.
    std::mutex mutex;
    std::vector<fs::path> ejected;
    std::vector<JobEnd> ended;
};

TEST_F(DeviceSenderTest, NewDeviceIsRecordedWithItsBooksAndAsksForItsOwner) {
    const auto mounted = kindleReadingTheSea();
    std::optional<std::int64_t> told;
    // The callback receives the device's id, the same one the returned connection carries.
    const auto connection = sender().deviceConnected(mounted, [&](std::int64_t id) { told = id; });
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isNew);
    EXPECT_EQ(told, connection->device.id);
    EXPECT_EQ(connection->device.name, "Kindle");
    EXPECT_EQ(connection->books, 1);
    EXPECT_EQ(connection->notInTomery, 0);
    ASSERT_TRUE(lastJob());
    EXPECT_EQ(lastJob()->title, "Reading Kindle");
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::finished);
    EXPECT_EQ(lastJob()->detail, "New device Kindle connected. Whose is it?");
    EXPECT_EQ(engine->devices()->deviceBooks(connection->device.id).value().size(), 1u);
}

TEST_F(DeviceSenderTest, BooksThatCantBeRecordedFailTheConnectionsJobWithTheReason) {
    const auto mounted = kindleReadingTheSea();
    // The trigger refuses rows for the device's books only. The device itself can still be
    // recorded, so the failure falls between the two steps.
    ASSERT_TRUE(engine->database()->write([](Connection& c) {
        return c.execute("CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"deviceBooks\" "
                         "BEGIN SELECT RAISE(ABORT, 'no room for books'); END");
    }));
    // The connection is still returned: the caller learns of the new device while the job carries
    // the reason for the failure.
    const auto connection = sender().deviceConnected(mounted, {});
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->isNew);
    EXPECT_EQ(connection->books, 1) << "counted from the listing";
    EXPECT_EQ(connection->notInTomery, 0);
    EXPECT_FALSE(connection->assigned);
    ASSERT_TRUE(lastJob());
    EXPECT_EQ(lastJob()->title, "Reading Kindle");
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::failed);
    ASSERT_TRUE(lastJob()->detail);
    EXPECT_NE(lastJob()->detail->find("no room for books"), std::string::npos) << *lastJob()->detail;
    EXPECT_TRUE(engine->devices()->deviceBooks(connection->device.id).value().empty());
}

TEST_F(DeviceSenderTest, OwnedDeviceGetsItsWaitingBookConvertedAndIsEjected) {
    const auto mounted = kindleReadingTheSea();
    const auto device = recorded(mounted, addPerson("Ann"));
    set(SettingKeys::deviceAssignOwners(), false);
    const auto waiting = addBook("The Long Road");
    // Without a mounted device the book is put in the queue, and the answer lists the ids that
    // were queued.
    const auto sent = sender().copyToDevice({waiting}, device.id, std::nullopt, false);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, DeviceSender::Sent::queued({waiting}));
    set(SettingKeys::deviceEject(), true);

    const auto connection = sender().deviceConnected(mounted, {});
    ASSERT_TRUE(connection);
    EXPECT_FALSE(connection->isNew);
    EXPECT_EQ(connection->copied, 1);
    // One connection does both: it takes over the progress of "The Sea" and copies the waiting
    // book.
    EXPECT_EQ(lastJob()->detail, "Kindle: progress for 1 book, copied 1 waiting book.");
    const auto files = documents(mounted);
    ASSERT_EQ(files.size(), 2u);
    // The EPUB arrives converted, under its title and author. It sorts before "The Sea", hence
    // index 0.
    EXPECT_EQ(files[0], "The Long Road - Ann Author.mobi");
    // A copied book leaves the queue, so the next connection has nothing to copy.
    EXPECT_EQ(engine->devices()->queuedBookIDs(device.id).value(), std::vector<std::int64_t>{});
    EXPECT_EQ(ejected, std::vector<fs::path>{mounted.root});

    // Nothing waits now: nothing new, nothing ejected.
    ASSERT_TRUE(sender().deviceConnected(mounted, {}));
    EXPECT_EQ(lastJob()->detail, "Kindle: nothing new.");
    EXPECT_EQ(ejected.size(), 1u);
}

TEST_F(DeviceSenderTest, CopyingNowNamesTheBookAndSaysWhenItWasAlreadyThere) {
    const auto mounted = kindle();
    // A direct copy works without an owner; only the waiting queue needs one.
    const auto device = recorded(mounted, std::nullopt);
    set(SettingKeys::deviceEject(), true);
    const auto book = addBook("The Long Road");

    auto sent = sender().copyToDevice({book}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->kind, DeviceSender::Sent::Kind::copied);
    ASSERT_EQ(sent->outcomes.size(), 1u);
    ASSERT_TRUE(sent->outcomes[0]);
    EXPECT_EQ(lastJob()->title, "Copying " + longRoad + " to Kindle");
    EXPECT_EQ(lastJob()->detail, longRoad + " is on Kindle");
    EXPECT_EQ(ejected.size(), 1u);

    sent = sender().copyToDevice({book}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->outcomes.at(0)->kind, Kind::alreadyThere);
    EXPECT_EQ(lastJob()->detail, longRoad + " was already on Kindle");
    EXPECT_EQ(ejected.size(), 1u);  // nothing copied: no eject

    // An empty request still runs a job and ends it normally, and it doesn't eject, as nothing was
    // copied.
    EXPECT_EQ(*sender().copyToDevice({}, device.id, mounted, false), DeviceSender::Sent::copied({}));
    EXPECT_EQ(lastJob()->title, "Copying 0 books to Kindle");
    EXPECT_EQ(lastJob()->detail, "Copied 0 books to Kindle");
    EXPECT_EQ(*sender().copyToDevice({}, device.id, std::nullopt, false), DeviceSender::Sent::queued({}));

    // Books that are gone are skipped and the request still runs: a copy names them in no entry, the queue leaves
    // them out, and the books beside them still go.
    for (const std::int64_t gone : {book + 1000, std::int64_t(-1)}) {
        EXPECT_EQ(*sender().copyToDevice({gone}, device.id, mounted, true), DeviceSender::Sent::copied({}));
        // The title counts the books asked for, here 1, while the detail counts what was done,
        // here 0.
        EXPECT_EQ(lastJob()->title, "Copying 1 book to Kindle");
        EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::finished);
        EXPECT_EQ(lastJob()->detail, "Copied 0 books to Kindle");
        EXPECT_EQ(*sender().copyToDevice({gone}, device.id, std::nullopt, true), DeviceSender::Sent::queued({}));
    }
    const auto later = addBook("Later Road");
    sent = sender().copyToDevice({book + 1000, later}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    // The missing id has no entry, so outcomes don't line up with the request by index when a book
    // is gone: entry 0 is the second book asked for.
    ASSERT_EQ(sent->outcomes.size(), 1u);
    EXPECT_EQ(sent->outcomes[0]->kind, Kind::copied);
    EXPECT_EQ(lastJob()->title, "Copying 2 books to Kindle");
    EXPECT_EQ(lastJob()->detail, "Copied 1 book to Kindle");
    EXPECT_EQ(*sender().copyToDevice({book + 1000, later}, device.id, std::nullopt, false),
              DeviceSender::Sent::queued({}))
        << "a book already on the device isn't queued";

    // Another Kindle at the mount, or its books folder gone: the book waits instead.
    const auto fresh = addBook("Fresh Road");
    auto other = mounted;
    // The serial decides whether the mounted volume is the device asked for. The same folder with
    // another serial must not receive the book.
    other.serial = "K2";
    EXPECT_EQ(*sender().copyToDevice({fresh}, device.id, other, false), DeviceSender::Sent::queued({fresh}));
    // Taken out of the queue again, so that the next answer shows the book being queued afresh.
    ASSERT_TRUE(engine->devices()->unqueueBook({fresh}, device.id));
    fs::remove_all(mounted.booksFolder);
    EXPECT_EQ(*sender().copyToDevice({fresh}, device.id, mounted, false), DeviceSender::Sent::queued({fresh}));
    EXPECT_EQ(ejected.size(), 2u) << "after the first copy and after the copy beside a gone book";
}

TEST_F(DeviceSenderTest, FailedBooksFailALoneCopyAndAreCountedInAMixedOne) {
    const auto mounted = kindle();
    const auto device = recorded(mounted, std::nullopt);
    const auto broken = addBook("Broken", "Broken.epub", std::string("not a zip"));
    auto sent = sender().copyToDevice({broken}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    // A book that exists but fails keeps its place as an empty entry, unlike a book that is gone,
    // which has none.
    EXPECT_EQ(*sent, DeviceSender::Sent::copied({std::nullopt}));
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::failed);
    // When the only book fails, the detail is the bare reason, without counts or title.
    EXPECT_TRUE(lastJob()->detail && lastJob()->detail->starts_with("couldn't convert the book (")) << *lastJob()->detail;

    const auto there = addBook("The Long Road");
    ASSERT_TRUE(sender().copyToDevice({there}, device.id, mounted, false));
    const auto fresh = addBook("Second Road");
    // Outcomes follow the order of the request: already there, copied, failed. A conversion
    // failure beside a successful copy leaves the job finished, with the reason added after the
    // counts.
    sent = sender().copyToDevice({there, fresh, broken}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->outcomes.size(), 3u);
    EXPECT_EQ(sent->outcomes[0]->kind, Kind::alreadyThere);
    EXPECT_EQ(sent->outcomes[1]->kind, Kind::copied);
    EXPECT_FALSE(sent->outcomes[2]);
    EXPECT_EQ(lastJob()->title, "Copying 3 books to Kindle");
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::finished);
    EXPECT_TRUE(lastJob()->detail && lastJob()->detail->starts_with(
                                         "Copied 1 book to Kindle, 1 already there, 1 couldn\u2019t be copied: "
                                         "\u201CBroken\u201D: couldn't convert the book ("))
        << *lastJob()->detail;
}

// A batch that runs out of room on the device names each book that failed and why, and its job fails; so does a
// queue copied onto that device.
TEST_F(DeviceSenderTest, ABatchOntoAFullDeviceNamesItsFailuresAndFails) {
    const auto mounted = kindle();
    const auto device = recorded(mounted, addPerson("Ann"));
    // The device has room for 3000 bytes of books.
    const auto roomLeft = [folder = mounted.booksFolder](const fs::path&) -> std::expected<std::uintmax_t, std::error_code> {
        std::uintmax_t used = 0;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.is_regular_file()) used += entry.file_size();
        // The sizes are unsigned, so used space past 3000 must give 0; the subtraction would wrap
        // round to a huge amount of room.
        return used >= 3000 ? 0 : 3000 - used;
    };
    auto parts = sender().parts();
    parts.copier = std::make_shared<tomery::devices::KindleCopier>(converter, roomLeft);
    // Only the copier is exchanged. The store, settings and job callback remain the engine's, so
    // lastJob() and the queue cover this sender too.
    const DeviceSender filling(parts);
    // Big and Huge exceed even the empty device's 3000 bytes, while Small and Tiny fit together.
    // Tiny comes last to show that the batch goes on after books that found no room.
    const auto small = addBook("Small", "Small.pdf", std::string(1000, 's'));
    const auto big = addBook("Big", "Big.pdf", std::string(5000, 'b'));
    const auto huge = addBook("Huge", "Huge.pdf", std::string(9000, 'h'));
    const auto tiny = addBook("Tiny", "Tiny.txt", std::string(100, 't'));

    const auto sent = filling.copyToDevice({small, big, huge, tiny}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    ASSERT_EQ(sent->outcomes.size(), 4u);
    EXPECT_TRUE(sent->outcomes[0] && sent->outcomes[3]);
    EXPECT_EQ(lastJob()->title, "Copying 4 books to Kindle");
    // Two books were copied, yet the job fails: a full device counts as a failure of the batch,
    // unlike the single broken book of the test before.
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(lastJob()->detail, "Copied 2 books to Kindle, 2 couldn\u2019t be copied: \u201CBig\u201D: the Kindle is "
                                 "full; \u201CHuge\u201D: the Kindle is full");

    ASSERT_TRUE(filling.copyToDevice({big}, device.id, std::nullopt, false));
    // The result is the number of books copied, so a queue that only fails gives 0. Ann owns the
    // device because a queue without an owner isn't copied at all.
    EXPECT_EQ(filling.copyWaiting(mounted, device.id), 0);
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(lastJob()->detail, "Copied 0 books to Kindle, 1 couldn\u2019t be copied: \u201CBig\u201D: the Kindle is full");
}

// A copy cut short (the device pulled, the app killed) left its hidden partial file: it goes when the device is
// next seen.
TEST_F(DeviceSenderTest, PartialFilesOfCopiesCutShortGoWhenTheDeviceIsSeen) {
    const auto mounted = kindleReadingTheSea();
    put(mounted.booksFolder / ".6F1C2B9E-0D3A-4C55-9A57-3B0E8A1D2C4F.partial", "half a book");
    ASSERT_TRUE(sender().deviceConnected(mounted, {}));
    // The listing includes hidden files, so this proves the partial file is gone while the
    // finished book beside it was kept.
    EXPECT_EQ(documents(mounted), std::vector<std::string>{"The Sea - Ann Author.azw3"});
}

TEST_F(DeviceSenderTest, ADifferentBookAtTheSamePathIsUnqueued) {
    const auto mounted = kindle();
    const auto device = recorded(mounted, std::nullopt);
    const auto first = addBook("The Long Road");
    ASSERT_TRUE(sender().copyToDevice({first}, device.id, mounted, false));
    // Same title and author, so both books want the same file name on the device. Their files are
    // copies of one sample, so it is the book that differs here, not the content.
    const auto other = addBook("The Long Road", "other.epub");
    // Queueing accepts the book, as the clash only comes out when it is copied.
    ASSERT_EQ(*sender().copyToDevice({other}, device.id, std::nullopt, false), DeviceSender::Sent::queued({other}));

    const auto sent = sender().copyToDevice({other}, device.id, mounted, false);
    EXPECT_EQ(*sent, DeviceSender::Sent::copied({std::nullopt}));
    EXPECT_EQ(lastJob()->outcome, JobEnd::Outcome::failed);
    EXPECT_EQ(lastJob()->detail, "A different book named " + longRoad + " is already on Kindle");
    // The clash would come back at each connection, so the book leaves the queue instead of
    // waiting there as a failed conversion does.
    EXPECT_EQ(engine->devices()->queuedBookIDs(device.id).value(), std::vector<std::int64_t>{});
}

TEST_F(DeviceSenderTest, OthersBooksNeedConfirmationAndUnknownDevicesFail) {
    const auto mounted = kindle();
    const auto ann = addPerson("Ann");
    const auto bob = addPerson("Bob");
    const auto device = recorded(mounted, ann);
    const auto annsBook = addBook("Ann's");
    const auto bobsBook = addBook("Bob's");
    const auto nobodys = addBook("Nobody's");
    ASSERT_TRUE(engine->people()->recordOwnerBatch({annsBook}, {ann}, OwnerChange::add, OwnerSource::user, {}, 1));
    ASSERT_TRUE(engine->people()->recordOwnerBatch({bobsBook}, {bob}, OwnerChange::add, OwnerSource::user, {}, 1));

    auto sent = sender().copyToDevice({nobodys, bobsBook, annsBook}, device.id, mounted, false);
    ASSERT_TRUE(sent);
    // Only books that belong to someone else need confirming: Ann's is the owner's and the third
    // has no owner at all.
    EXPECT_EQ(*sent, DeviceSender::Sent::needsConfirmation({bobsBook}));
    // One book in doubt holds back the whole request, including the two that could have gone.
    EXPECT_TRUE(documents(mounted).empty());

    // Confirmed while unmounted: queued for the owner, so the next connection copies Bob's book too.
    sent = sender().copyToDevice({bobsBook}, device.id, std::nullopt, true);
    EXPECT_EQ(*sent, DeviceSender::Sent::queued({bobsBook}));
    // The confirmation given when queueing is kept with the book, so copying the queue doesn't ask
    // or hold it back again.
    EXPECT_EQ(sender().copyWaiting(mounted, device.id), 1);
    EXPECT_EQ(lastJob()->title, "Copying 1 book to Kindle");
    EXPECT_EQ(lastJob()->detail, "Copied 1 book to Kindle");

    // An unknown device is an error, not a failed copy, and carries the id that was asked for.
    const auto unknown = sender().copyToDevice({nobodys}, device.id + 100, mounted, false);
    ASSERT_FALSE(unknown);
    ASSERT_TRUE(unknown.error().failure());
    EXPECT_EQ(*unknown.error().failure(), DeviceStore::Failure::noSuchDevice(device.id + 100));
}

TEST_F(DeviceSenderTest, QueueIsCopiedInAtMostFivePassesAndAFailingBookOnce) {
    const auto mounted = kindle();
    const auto device = recorded(mounted, addPerson("Ann"));
    auto copier = std::make_shared<ScriptedCopier>();
    copier->devices = engine->devices();
    copier->deviceID = device.id;
    const auto bad = addBook("Bad", "bad.epub");
    // These books are in the library but not yet in the queue; the copier adds them one per call.
    for (int i = 1; i <= 5; ++i) copier->later.push_back(addBook("B" + std::to_string(i)));
    auto parts = sender().parts();
    parts.copier = copier;
    const DeviceSender scripted(parts);
    // Taken before copying starts, as the copier removes each id from its list when it queues it.
    const auto fifth = copier->later.back();
    ASSERT_TRUE(scripted.copyToDevice({bad}, device.id, std::nullopt, false));

    // Each copy queues the next book, so every pass finds one fresh book; the failing one stays queued but is
    // tried only in the first pass, and the fifth pass is the last.
    EXPECT_EQ(scripted.copyWaiting(mounted, device.id), 4);
    EXPECT_EQ(copier->calls, (std::vector<std::string>{"bad.epub", "B1.epub", "B2.epub", "B3.epub", "B4.epub"}));
    // The title counts the queue as it was at the start, when only Bad waited, though four more
    // books joined during the job.
    EXPECT_EQ(lastJob()->title, "Copying 1 book to Kindle");
    EXPECT_EQ(lastJob()->detail,
              "Copied 4 books to Kindle, 1 couldn\u2019t be copied: \u201CBad\u201D: couldn't convert the book (exit 1)");
    EXPECT_EQ(engine->devices()->queuedBookIDs(device.id).value(), (std::vector<std::int64_t>{bad, fifth}));
    // The next call tries the failed book once more and copies the one queued by the last pass.
    EXPECT_EQ(scripted.copyWaiting(mounted, device.id), 1);
    // Five calls before and two now, for Bad and B5. The copier has no more books to add, so the
    // chain ends.
    EXPECT_EQ(copier->calls.size(), 7u);
}

TEST_F(DeviceSenderTest, ACopyWaitingForAnotherSerialOrWithoutOwnerDoesNothing) {
    const auto mounted = kindle();
    const auto device = recorded(mounted, std::nullopt);
    const auto book = addBook("The Long Road");
    ASSERT_TRUE(sender().copyToDevice({book}, device.id, std::nullopt, false));
    EXPECT_EQ(sender().copyWaiting(mounted, device.id), 0);  // no owner
    // With an owner set, the serial is the only thing that stops the next call. After that the
    // serial matches and the switched-off setting is the only reason left.
    ASSERT_TRUE(engine->devices()->assignPerson(device.id, addPerson("Ann"), false, 1));
    auto elsewhere = mounted;
    elsewhere.serial = "K2";
    EXPECT_EQ(sender().copyWaiting(elsewhere, device.id), 0);
    set(SettingKeys::deviceCopyQueue(), false);
    EXPECT_EQ(sender().copyWaiting(mounted, device.id), 0);
    // Each refusal returned 0 and left the device untouched.
    EXPECT_TRUE(documents(mounted).empty());
}

}  // namespace
