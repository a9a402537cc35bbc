/*
 * Checks that deleting books and putting them back are undoable steps, against a real engine
 * holding three sample books imported into the test's own folder. Work that BookDeletion queues
 * waits in two hand-driven executors, so a test acts, calls settle() to run what is queued, and
 * then compares the undo stack, the catalog rows and the files on disk. Undo and redo queue work
 * as well and need a settle() of their own.
 */
#include "AppTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/Books/BookDeletion.hpp"
#include "Tomery/Common/Beeper.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"
#include "LibraryFS/Import/BookImporter.hpp"
#include "Platform/Trash.hpp"

#include <QLocale>
#include <QUndoStack>

using namespace tomery::app;
using tomery::catalog::Connection;
using tomery::catalog::DeleteDestination;
using tomery::catalog::SettingKeys;
namespace fs = std::filesystem;

namespace {

class BookDeletionTest : public apptest::AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        TOMERY_REQUIRE_FIXTURES();
        fs::create_directories(folder / "xdg-data");
        // Trashed files land under this folder, which keeps them out of the user's own trash and
        // lets trashedFiles() count them.
        qputenv("XDG_DATA_HOME", QByteArray::fromStdString((folder / "xdg-data").string()));
        tomery::libraryfs::Engine::Setup setup;
        setup.folder = folder / "data";
        setup.recycle = tomery::platform::moveToTrash;
        auto opened = tomery::libraryfs::Engine::open(std::move(setup));
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
        ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (folder / "Library").string()).wait());
        std::vector<fs::path> copies;
        for (const auto* name : {"moby-dick.epub", "trees.epub", "wasteland.epub"}) {
            copies.push_back(folder / "in" / name);
            fs::create_directories(copies.back().parent_path());
            fs::copy_file(testsupport::sampleBook(name), copies.back());
        }
        engine->adder()->add(copies);
        ids = idsInOrder();
        ASSERT_EQ(ids.size(), 3u);
        // Remembered while the books are all present: once a book is trashed its row is gone and
        // path() has nothing to return.
        for (const auto id : ids) paths.push_back(path(id));
        // The stack is asked for through a lambda, not handed over once, so a test can set it to
        // null afterwards.
        deletion = std::make_unique<BookDeletion>(engine->deleter(), workers, gui, [this] { return stack; });
    }
    void TearDown() override {
        deletion.reset();
        // A failed assertion in SetUp() still leads here, possibly before the engine was opened.
        if (engine) engine->stop();
        AppTest::TearDown();
    }

    // Work on one executor may queue more on the other. Adding the two counts, instead of joining
    // the calls with ||, runs both in each round, and the loop ends after a round in which neither
    // had anything to do.
    void settle() {
        while (workers->runPending() + gui->runPending() > 0) {}
    }
    std::vector<std::int64_t> idsInOrder() {
        std::vector<std::int64_t> found;
        EXPECT_TRUE(engine->database()->read([&](Connection& c) {
            return c.forEachRow("SELECT \"id\" FROM \"books\" ORDER BY \"id\"", {},
                                [&](const tomery::catalog::Row& row) -> tomery::catalog::DbResult<void> {
                                    found.push_back(tomery::catalog::RowDecoder(row).required<std::int64_t>("id"));
                                    return {};
                                });
        }));
        return found;
    }
    // Returns an empty path both when the lookup fails and when the engine has no file for the id,
    // so exists() tells about the catalog and not about the disk.
    fs::path path(std::int64_t id) {
        auto found = engine->books()->fileURL(id);
        return found && *found ? **found : fs::path();
    }
    // Unpacks a failed read, then a missing row, then the value. A book whose row is gone counts
    // as not deleted here, which is why the trash test asks exists() instead.
    bool deleted(std::int64_t id) {
        auto value = engine->database()->read([&](Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT \"deletedAt\" IS NOT NULL FROM \"books\" WHERE \"id\" = ?", {id});
        });
        return value && *value && **value != 0;
    }
    bool exists(std::int64_t id) { return !path(id).empty(); }
    std::size_t trashedFiles() {
        const auto files = folder / "xdg-data" / "Trash" / "files";
        // The trash folder need not exist before the first book is trashed; that counts as zero
        // files.
        std::error_code error;
        return fs::exists(files, error) ? static_cast<std::size_t>(std::distance(fs::directory_iterator(files), {}))
                                        : 0;
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::vector<std::int64_t> ids;
    std::vector<fs::path> paths;
    std::shared_ptr<tomery::catalog::ManualExecutor> workers = std::make_shared<tomery::catalog::ManualExecutor>();
    std::shared_ptr<tomery::catalog::ManualExecutor> gui = std::make_shared<tomery::catalog::ManualExecutor>();
    QUndoStack ownStack;
    QUndoStack* stack = &ownStack;
    std::unique_ptr<BookDeletion> deletion;
};

TEST_F(BookDeletionTest, TheStepIsNamedByWhatWasDeletedAndUndoBringsItBack) {
    ASSERT_TRUE(engine->deleter()->deleteBooks({ids[2]}, 10));  // already in Recently Deleted
    // Three ids go in, but ids[2] was deleted beforehand, so the step covers two books. That
    // number is known only once the work has run.
    deletion->deleteBooks(ids);
    EXPECT_EQ(ownStack.count(), 0) << "the step waits for its receipt";
    settle();
    ASSERT_EQ(ownStack.count(), 1);
    EXPECT_EQ(ownStack.undoText(), "Delete 2 Books");
    EXPECT_TRUE(deleted(ids[0]) && deleted(ids[1]));
    EXPECT_FALSE(fs::exists(paths[0]));

    ownStack.undo();
    settle();
    EXPECT_FALSE(deleted(ids[0]) || deleted(ids[1]));
    EXPECT_TRUE(deleted(ids[2])) << "not part of this step";
    EXPECT_TRUE(fs::exists(paths[0]) && fs::exists(paths[1]));
    EXPECT_EQ(ownStack.redoText(), "Delete 2 Books");

    ownStack.redo();
    settle();
    EXPECT_TRUE(deleted(ids[0]) && deleted(ids[1]));
}

TEST_F(BookDeletionTest, ATrashDeletionRedoneGoesToTheTrashWhateverTheSettingSaysNow) {
    ASSERT_TRUE(engine->settings()->set(SettingKeys::deleteTo(), DeleteDestination::trash).wait());
    deletion->deleteBooks({ids[0]});
    settle();
    ASSERT_EQ(ownStack.count(), 1);
    EXPECT_EQ(ownStack.undoText(), "Delete Book");
    EXPECT_FALSE(exists(ids[0])) << "its row is gone";
    EXPECT_EQ(trashedFiles(), 1u);

    ownStack.undo();
    settle();
    EXPECT_TRUE(exists(ids[0]));
    EXPECT_TRUE(fs::exists(path(ids[0])));
    EXPECT_EQ(trashedFiles(), 0u);

    ASSERT_TRUE(engine->settings()->set(SettingKeys::deleteTo(), DeleteDestination::recentlyDeleted).wait());
    // A redo that looked at the setting again would take the Recently Deleted route and leave the
    // trash count at 0.
    ownStack.redo();
    settle();
    EXPECT_FALSE(exists(ids[0]));
    EXPECT_EQ(trashedFiles(), 1u) << "in $XDG_DATA_HOME/Trash again";
}

TEST_F(BookDeletionTest, DeletingNothingBeepsAndLeavesNoStep) {
    ASSERT_TRUE(engine->deleter()->deleteBooks({ids[0]}, 10));
    const int beeps = Beeper::count();
    // The list isn't empty, yet nothing in it can be deleted: one book already is, and no book has
    // the id 9999.
    deletion->deleteBooks({ids[0], 9999});
    settle();
    EXPECT_EQ(Beeper::count(), beeps + 1);
    EXPECT_EQ(ownStack.count(), 0);
    deletion->deleteBooks({});
    deletion->putBack({});
    settle();
    EXPECT_EQ(Beeper::count(), beeps + 1) << "an empty list does nothing at all";
    EXPECT_EQ(ownStack.count(), 0);

    // Without an undo stack the deletion still happens.
    stack = nullptr;
    deletion->deleteBooks({ids[1]});
    settle();
    EXPECT_TRUE(deleted(ids[1]));
}

TEST_F(BookDeletionTest, PutBackIsOneStepWhoseUndoDeletesAgain) {
    ASSERT_TRUE(engine->deleter()->deleteBooks({ids[0], ids[1]}, 10));
    // Needs no settle() before its step appears, unlike a deletion: the name holds no count to
    // wait for.
    deletion->putBack({ids[0]});
    ASSERT_EQ(ownStack.count(), 1) << "registered at once";
    EXPECT_EQ(ownStack.undoText(), "Put Back");
    settle();
    EXPECT_FALSE(deleted(ids[0]));
    EXPECT_TRUE(fs::exists(paths[0]));
    EXPECT_TRUE(deleted(ids[1]));

    ownStack.undo();
    settle();
    EXPECT_TRUE(deleted(ids[0]));
    ownStack.redo();
    settle();
    EXPECT_FALSE(deleted(ids[0]));
    EXPECT_TRUE(fs::exists(paths[0]));
}

TEST(BookDeletionNameTest, CountsWithDigitGrouping) {
    // The comma in "1,234" depends on the locale, so the default is fixed before a name is built.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(BookDeletion::actionName(1), "Delete Book");
    EXPECT_EQ(BookDeletion::actionName(2), "Delete 2 Books");
    EXPECT_EQ(BookDeletion::actionName(1234), "Delete 1,234 Books");
}

}  // namespace
