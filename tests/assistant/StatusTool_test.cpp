/*
 * Checks what the status tool reports for a library set up by hand: devices, jobs and settings are
 * written through the host's stores, then the tool is called and its JSON read. The first tests go
 * through the host as a client would, while the last one builds the tool itself around a screen it
 * can change between calls. The tool gathers its answer anew on each call, so a change to the
 * catalog, the mounted devices or the screen shows in the next one.
 */
#include "../catalog/CatalogTestSupport.hpp"
#include "../devices/KindleVolumes.hpp"
#include "Assistant/ShownScreen.hpp"
#include "Assistant/StatusTool.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Settings/SettingsStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryHost.hpp"
#include "RecordingScreen.hpp"

#include <gtest/gtest.h>

using namespace tomery;
using assistant::JSON;
using catalog::BookFilter;
namespace fs = std::filesystem;

namespace {


// Describes a mounted Kindle without looking at the disk, so the root may be a folder that doesn't
// exist. The serial is what ties it to a row of the catalog.
libraryfs::MountedDevice kindle(const fs::path& root, std::string serial) {
    libraryfs::MountedDevice device;
    device.root = root;
    device.kind = "kindle";
    device.serial = std::move(serial);
    device.model = "Kindle Paperwhite";
    device.booksFolder = root / "documents";
    return device;
}

// Nothing is left out when there is nothing to tell: counts are 0, lists are empty, and what
// doesn't exist, such as a backup or a window, is null.
TEST(StatusTool, AnEmptyLibraryWithoutAScreenGivesTwelveKeys) {
    assistanttest::LibraryHost host;
    EXPECT_EQ(host.reply("status", JSON(JSON::Object{})),
              R"({"books":0,"connectedDevices":[],"filesWaitingForMoveBooks":false,"fixesToReview":0,)"
              R"("latestBackup":null,"libraryWindow":null,"missingFiles":0,"reader":null,"recentlyDeleted":0,)"
              R"("runningJobs":[],"series":0,"tags":0})");
}

TEST(StatusTool, ListsRecordedDevicesByIdWithCapacitiesJobsBackupAndStagedFiles) {
    assistanttest::LibraryHost host;
    host.execute("INSERT INTO devices (id, serial, kind, name, model, personID, firstSeenAt, lastSeenAt) VALUES "
                 "(4, 'S-4', 'kindle', 'Ann''s Kindle', 'K', NULL, 1, 1), "
                 "(9, 'S-9', 'kindle', 'Spare', 'K', NULL, 1, 1)");
    const auto volumes = host.dir.path() / "volumes";
    const auto ann = devicetests::makeKindle(volumes, "Kindle");
    // Mounted in the other order, one unknown to the catalog, one whose volume is gone.
    host.mounted = {kindle(volumes / "Gone", "S-9"), kindle(volumes / "New", "S-new"), kindle(ann, "S-4")};
    const auto first = host.services.jobs->start("Adding books", 3);
    const auto second = host.services.jobs->start("Copying to Kindle", 1);
    ASSERT_TRUE(first && second);
    // Waits for the write, so the status below can't be read before the setting is stored. A
    // staged file name setting is what makes filesWaitingForMoveBooks true.
    ASSERT_TRUE(host.services.settings->stage(catalog::SettingKeys::Staged::asciiFileNames(), true).wait());

    const auto status = host.answer("status", JSON(JSON::Object{}));
    const auto& devices = *status.member("connectedDevices")->arrayValue();
    // Three devices are mounted and two reported: S-new has no row in the catalog and is passed
    // over. The others come by id, 4 before 9, though they were mounted the other way round.
    ASSERT_EQ(devices.size(), 2u) << status.encoded();
    EXPECT_EQ(devices[0].member("id")->integerValue(), 4);
    EXPECT_EQ(*devices[0].member("name")->stringValue(), "Ann's Kindle");
    // The name comes from the catalog, but the model from the mounted device: the row in the
    // catalog says K.
    EXPECT_EQ(*devices[0].member("model")->stringValue(), "Kindle Paperwhite");
    EXPECT_EQ(*devices[0].member("path")->stringValue(), ann.string());
    const auto [free, total] = assistant::StatusTool::capacities(ann);
    ASSERT_TRUE(free && total);
    EXPECT_GT(*total, 0);
    EXPECT_GT(*devices[0].member("totalBytes")->integerValue(), 0);
    // Only the total is compared with the second measurement, as free space can change between the
    // two.
    EXPECT_EQ(devices[0].member("totalBytes")->integerValue(), total);
    EXPECT_EQ(devices[1].member("id")->integerValue(), 9);
    // No folder was made for this volume, so it can't be measured. The device is still listed,
    // with null for both sizes rather than 0, which would read as a full disk.
    EXPECT_TRUE(devices[1].member("freeBytes")->isNull());
    EXPECT_TRUE(devices[1].member("totalBytes")->isNull());

    const auto& jobs = *status.member("runningJobs")->arrayValue();
    ASSERT_EQ(jobs.size(), 2u);
    // The newest job comes first, so the one started second leads the list.
    EXPECT_EQ(jobs[0].member("id")->integerValue(), *second);
    EXPECT_EQ(*jobs[1].member("state")->stringValue(), "running");
    EXPECT_EQ(status.member("filesWaitingForMoveBooks")->boolValue(), true);

    EXPECT_TRUE(status.member("latestBackup")->isNull());
    const auto backedUp = host.call("library_action", JSON::object({{"action", "back_up_now"}}));
    ASSERT_FALSE(backedUp.isError) << backedUp.text;
    JSON after;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The action can return before the backup is there, so the status is asked again every 20 ms
    // for up to 20 seconds. The loop asks at least once, which leaves an answer to check even when
    // the time runs out.
    do {
        after = host.answer("status", JSON(JSON::Object{}));
        if (!after.member("latestBackup")->isNull()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < deadline);
    const auto* backup = after.member("latestBackup");
    ASSERT_TRUE(backup && backup->objectValue()) << after.encoded();
    EXPECT_GT(*backup->member("bytes")->integerValue(), 0);
    const std::string madeAt = *backup->member("madeAt")->stringValue();
    // The form YYYY-MM-DDTHH:MM:SSZ is 10 characters for the day, 1 for the T, 8 for the time and
    // 1 for the Z, so 20 in whole seconds, in UTC.
    EXPECT_EQ(madeAt.size(), 20u) << madeAt;
    EXPECT_EQ(madeAt.back(), 'Z');
}

TEST(StatusTool, ReportsTheLibraryWindowAndTheReaderTheScreenShows) {
    assistanttest::LibraryHost host;
    // In a new library the books get the ids 1, 2 and 3 in this order, which the selections below
    // rely on.
    for (const char* title : {"Trees", "Water", "Stone"}) catalogtest::insertBook(host.db(), title);
    auto screen = std::make_shared<assistanttest::RecordingScreen>();
    auto services = host.services;
    // The screen is set on a copy of the services before the tool is built from it. The test keeps
    // its own pointer to the same screen, so later changes reach the tool.
    services.screen = screen;
    const auto tool = assistant::statusTool(services);
    const auto status = [&] { return tool.run(assistant::Arguments{}); };

    screen->screen.reader = assistant::ShownReader{2, "Water", std::nullopt, 0.25, true};
    auto onlyReader = status();
    ASSERT_TRUE(onlyReader) << onlyReader.error().description;
    EXPECT_TRUE(onlyReader->member("libraryWindow")->isNull());
    EXPECT_EQ(onlyReader->member("reader")->encoded(),
              R"({"book":2,"chapter":null,"fraction":0.25,"ownWindow":true,"title":"Water"})");

    assistant::ShownWindow window;
    window.scope = BookFilter::Scope::all();
    window.selection = {3, 1, 2};
    window.sort = BookFilter::Sort::recent;
    window.layout = assistant::ShowRequest::Layout::ledger;
    window.canGoBack = true;
    screen->screen.window = window;
    auto all = status();
    ASSERT_TRUE(all) << all.error().description;
    // The selection keeps the order it was made in, 3, 1, 2. With the scope at all books, the
    // three selected are listed too, so there is no note about hidden ones.
    EXPECT_EQ(all->member("libraryWindow")->encoded(),
              R"({"booksListed":3,"canGoBack":true,"canGoForward":false,"group":"none","inspector":false,)"
              R"("layout":"ledger","place":{"scope":"all"},"search":"","selected":[3,1,2],"sort":"recent"})");

    window.search = "Trees";
    // The window was copied into the screen before, so a change to the local one has to be handed
    // over again.
    screen->screen.window = window;
    auto hidden = status();
    ASSERT_TRUE(hidden);
    const auto* shown = hidden->member("libraryWindow");
    EXPECT_EQ(shown->member("booksListed")->integerValue(), 1);
    // The search leaves Trees, which is book 1. Of the selection 3, 1, 2 that hides 3 and 2, and
    // they are named in the order of the selection.
    EXPECT_EQ(shown->member("selectedNotListed")->encoded(), "[3,2]");
    EXPECT_EQ(*shown->member("selectedNote")->stringValue(),
              "Selected, but this place and search don't list them, so they can't be seen.");
}

}  // namespace
