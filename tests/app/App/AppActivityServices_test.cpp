// The activity strip of a real launch: a Kindle plugged into the launch's volumes folder is asked about in the
// library window, a person's button there gives it its owner and the device's unowned books, and the owner notice's
// Undo takes that back.
#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Tomery/LibraryWindow/ActivityBar.hpp"
#include "Tomery/Devices/DeviceMonitor.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "TestSupport.hpp"

#include <QPushButton>

#include <sstream>

using namespace tomery::app;
namespace fs = std::filesystem;

namespace {

// Each test launches the app object on a data directory in the test folder and compares the
// library window's activity bar with rows in the catalog. Changes come from outside the bar, as
// SQL on the engine's database or as a folder moved into the volumes directory, and the bar has to
// notice them itself, hence the polling. The tests need the engine before they can write rows, and
// the first one seeds its person and book before the Kindle appears.
class AppActivityServicesTest : public apptest::AppTest {};

TEST_F(AppActivityServicesTest, APluggedInKindleIsGivenItsOwnerFromTheStripAndTheChangeCanBeUndone) {
    const fs::path volumes = folder / "volumes";
    fs::create_directories(volumes);
    // Declared before app, so the stream that the environment points to outlives it.
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "D").string(), "--device-volumes", volumes.string()},
                       std::move(environment));
    ASSERT_TRUE(app->engine());
    const auto& engine = *app->engine();
    const auto seeded = engine.database()->write([](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
        // Runs the statements in order and returns the first error, which the ASSERT below prints.
        // The person gets the fixed id 7 so that the owner check can compare against it.
        for (const char* sql :
             {"INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')",
              "INSERT INTO \"people\" (\"id\", \"name\", \"isSelf\", \"createdAt\") VALUES (7, 'Ann', 0, 1)",
              "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", \"author\", "
              "\"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES ('/books/emma.azw3', 17, 1, 'Emma', 'Emma', "
              "'Jane Austen', 'Austen, Jane', 'Austen', 1)"})
            if (auto s = c.execute(sql); !s) return std::unexpected(s.error());
        return {};
    });
    ASSERT_TRUE(seeded) << seeded.error().description();
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);

    // The Kindle is put together outside the volumes folder and renamed into it in one step, so
    // the monitor can't come upon it before its serial and its book are there.
    const fs::path staging = folder / "staging";
    const fs::path kindle = devicetests::makeKindle(staging, "Kindle");
    // This serial is the key under which the monitor's ids() gives the device's catalog id further
    // down.
    devicetests::put(kindle / ".tomery-serial", "K1");
    devicetests::put(kindle / "documents" / "Emma.azw3", "not really a book");
    fs::rename(kindle, volumes / "Kindle");

    auto* bar = window->activityBar();
    QPushButton* ann = nullptr;
    // The predicate stores the button it finds, so ann is set once the wait succeeds and null
    // until then.
    ASSERT_TRUE(apptest::waitUntil(
        [&] { return (ann = apptest::findByAccessibleName<QPushButton>(bar, "whose: Ann")); }, std::chrono::seconds(30)))
        << bar->text().toStdString();
    const auto deviceID = app->deviceMonitor()->ids().at("K1");
    EXPECT_EQ(app->deviceMonitor()->connectedDeviceIDs(), std::set<std::int64_t>{deviceID});
    ann->click();

    // Gives no value when the read fails, when there isn't exactly one device, or when that device
    // has no owner. Only a single device owned by person 7 can satisfy the wait below.
    const auto owner = [&] {
        auto devices = engine.devices()->allDevices();
        return devices && devices->size() == 1 ? devices->front().personID : std::nullopt;
    };
    ASSERT_TRUE(apptest::waitUntil([&] { return owner() == std::optional<std::int64_t>(7); }));
    QPushButton* undo = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (undo = apptest::findByAccessibleName<QPushButton>(bar, "Undo owners")); }))
        << bar->text().toStdString();
    EXPECT_EQ(bar->shown().state, ActivityBar::Content::State::ownerBatch);
    undo->click();
    EXPECT_TRUE(apptest::waitUntil([&] { return bar->shown().state != ActivityBar::Content::State::ownerBatch; }))
        << bar->text().toStdString();
}

}  // namespace

namespace {

TEST_F(AppActivityServicesTest, AFailedKindleSendOffersRetryInTheStripOnlyWhileABookDidNotGetThrough) {
    auto app = makeApp({"--data-dir", (folder / "D").string()});
    ASSERT_TRUE(app->engine());
    const auto& engine = *app->engine();
    auto* window = app->showFirstWindow();
    ASSERT_TRUE(window);
    // Start-up has to be over and the bar idle before the failure is written, so that what shows
    // afterwards comes from the seeded rows and not from the launch.
    ASSERT_TRUE(apptest::waitUntil([&] { return app->startUp().finished(); }));
    auto* bar = window->activityBar();
    ASSERT_TRUE(apptest::waitUntil([&] { return bar->shown().state == ActivityBar::Content::State::idle; }))
        << bar->text().toStdString();

    const auto book = apptest::addBook(engine, "Emma");
    const auto now = std::to_string(static_cast<std::int64_t>(std::time(nullptr)));
    // Two rows make up the failure: job 40 gives the bar its failed line, and the send row ties
    // that job to the book. State 2 means failed in both.
    const auto failed = engine.database()->write([&](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
        for (const std::string& sql :
             {"INSERT INTO \"jobs\" (\"id\", \"title\", \"state\", \"detail\", \"startedAt\", \"finishedAt\") VALUES "
              "(40, 'Sending Emma to Kindle', 2, 'The server is away', " + now + ", " + now + ")",
              "INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"state\", \"reason\", \"at\") VALUES "
              "(" + std::to_string(book) + ", 40, 'r@kindle.example', 2, 'The server is away', " + now + ")"})
            if (auto s = c.execute(sql); !s) return std::unexpected(s.error());
        return {};
    });
    ASSERT_TRUE(failed) << failed.error().description();

    // Looks at visibility as well as text, so a Retry button that exists but is hidden doesn't
    // count.
    const auto retryShown = [&] {
        for (auto* button : bar->findChildren<QPushButton*>())
            if (button->text() == "Retry" && button->isVisible()) return true;
        return false;
    };
    ASSERT_TRUE(apptest::waitUntil(retryShown)) << bar->text().toStdString();
    // Built from the job's title, "failed:" and the job's detail.
    EXPECT_EQ(bar->text(), "Sending Emma to Kindle failed: The server is away");
    apptest::screenshot(window, "activity-retry-send");

    // Once another try of the book reached the mailer, the strip offers no retry.
    ASSERT_TRUE(engine.database()->write([&](tomery::catalog::Connection& c) {
        return c.execute("INSERT INTO \"kindleSends\" (\"bookID\", \"jobID\", \"recipient\", \"state\", \"at\") VALUES "
                         "(?, 41, 'r@kindle.example', 1, ?)",
                         {book, static_cast<double>(std::time(nullptr))});
    }));
    EXPECT_TRUE(apptest::waitUntil([&] { return !retryShown(); }));
    EXPECT_EQ(bar->shown().state, ActivityBar::Content::State::failed);
}

}  // namespace
