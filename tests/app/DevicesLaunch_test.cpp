// The device views in a whole app launched on a data directory with a volumes folder: a Kindle put into the folder
// shows in the settings window's Devices pane and on its page as connected, and as last connected once it is
// taken out, without reopening anything.
#include "AppTestSupport.hpp"

#include "../devices/KindleVolumes.hpp"
#include "Tomery/Devices/DevicePage.hpp"
#include "Tomery/Devices/DevicesPane.hpp"
#include "Tomery/Settings/SettingsWindow.hpp"
#include "Tomery/App/TomeryApp.hpp"

#include "TestSupport.hpp"

#include <QTest>

#include <sstream>

using namespace tomery::app;
namespace fs = std::filesystem;

class DevicesLaunchTest : public apptest::AppTest {
protected:
    void TearDown() override {
        SettingsRoute::shared().setPage(std::nullopt);
        AppTest::TearDown();
    }
};

TEST_F(DevicesLaunchTest, APluggedInKindleShowsConnectedInThePaneAndOnItsPage) {
    const fs::path volumes = folder / "V";
    fs::create_directories(volumes);
    std::ostringstream out;
    TomeryApp::Environment environment;
    environment.out = &out;
    auto app = makeApp({"--data-dir", (folder / "D").string(), "--device-volumes", volumes.string()}, environment);
    ASSERT_TRUE(app->engine());
    app->showFirstWindow();

    const fs::path kindle = devicetests::makeKindle(folder / "staging", "Kindle");
    devicetests::put(kindle / ".tomery-serial", "G0001234");
    devicetests::put(kindle / "documents" / "Emma.azw3", "not really a book");
    fs::rename(kindle, volumes / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return !app->deviceMonitor()->ids().empty(); }, std::chrono::seconds(30)));

    auto* window = qobject_cast<SettingsWindow*>(app->windows().open(Scene::settings));
    ASSERT_TRUE(window);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
    window->select(SettingsPane::devices);
    auto* pane = qobject_cast<DevicesPane*>(window->content());
    ASSERT_TRUE(pane);
    ASSERT_TRUE(apptest::waitUntil([&] { return pane->deviceRows().size() == 1; }));
    EXPECT_TRUE(pane->deviceRows()[0]->dot()->isOn());
    EXPECT_TRUE(pane->deviceRows()[0]->status()->text().startsWith("Connected now"));
    apptest::screenshot(window, "settings-devices");
    // A launch on a data directory edits accounts of its own, with passwords in memory.
    pane->sendToKindle()->rebuildMenu();
    const auto items = pane->sendToKindle()->sendFromMenu()->actions();
    ASSERT_FALSE(items.isEmpty());
    EXPECT_EQ(items.last()->text(), "Mail Accounts…");
    EXPECT_TRUE(items.last()->isEnabled());

    pane->deviceRows()[0]->click();
    // The window builds the page on its next turn.
    DevicePage* page = nullptr;
    ASSERT_TRUE(apptest::waitUntil([&] { return (page = qobject_cast<DevicePage*>(window->content())) != nullptr; }));
    ASSERT_TRUE(apptest::waitUntil([&] { return page->device() && page->bookRows().size() == 1; }));
    EXPECT_EQ(page->connection()->text(), "Connected now");
    EXPECT_TRUE(page->identity()->text().contains(" \u00B7 serial ending 1234 \u00B7 first connected "));
    EXPECT_EQ(page->bookRows()[0]->title()->text(), "Emma");
    apptest::screenshot(window, "settings-device-page");

    // Taken out: the page follows.
    fs::rename(volumes / "Kindle", folder / "staging" / "Kindle");
    ASSERT_TRUE(apptest::waitUntil([&] { return page->connection()->text().startsWith("Not connected \u00B7 last connected "); },
                                   std::chrono::seconds(30)));
    EXPECT_FALSE(page->dot()->isOn());

    // Forgotten: the window is back on the Devices pane, and the list is empty.
    page->forget();
    ASSERT_TRUE(apptest::waitUntil([&] { return qobject_cast<DevicesPane*>(window->content()) != nullptr; }));
    auto* back = qobject_cast<DevicesPane*>(window->content());
    ASSERT_TRUE(apptest::waitUntil([&] { return back->devicesDelivered() && back->noDevice()->isVisible(); }));
}
