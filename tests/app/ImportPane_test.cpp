// The Import settings pane over an engine on the test's data directory, with a file panel of the test's own.
#include "SettingsTestSupport.hpp"

#include "Tomery/Settings/ImportPane.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"

#include <QDir>
#include <QTest>

#include <gtest/gtest.h>

using namespace tomery::app;
using tomery::catalog::SettingKeys;
namespace fs = std::filesystem;

namespace {

// Answers every folder request with the folder set beforehand (none: cancelled), and remembers the request.
struct ChosenFolderPanel : FilePanel {
    // Handed on as it is to the chosen callback; std::nullopt stands for a cancelled panel.
    std::optional<fs::path> answer;
    std::vector<Request> asked;
    // Answers at once with an empty selection, so nothing is left waiting.
    void chooseItems(QWidget*, const Request&, Items chosen) override { chosen({}); }
    // The callback runs inside the call, so by the time a click on the button returns, the request
    // is recorded and its answer has been delivered.
    void chooseFolder(QWidget*, const Request& request, Folder chosen) override {
        asked.push_back(request);
        chosen(answer);
    }
};

// Fixture that shows the pane with a scripted folder panel and records the windows it asks for.
class ImportPaneTest : public apptest::SettingsTest {
protected:
    void destroyViews() override { pane.reset(); }

    // The pane shares the panel with the fixture, so a test can still change the answer after the
    // pane is open. With false the pane gets no engine, while stored() can still read the catalog.
    ImportPane& open(bool withEngine = true) {
        auto made = context(withEngine);
        made.panel = panel;
        made.openWindow = [this](Scene scene) { opened.push_back(scene); };
        pane = std::make_unique<ImportPane>(std::move(made));
        pane->show();
        return *pane;
    }

    std::shared_ptr<ChosenFolderPanel> panel = std::make_shared<ChosenFolderPanel>();
    std::vector<Scene> opened;
    std::unique_ptr<ImportPane> pane;
};

TEST_F(ImportPaneTest, AFreshLibraryShowsTheDefaults) {
    auto& shown = open();
    // The defaults may look the same before and after the settings are read, so there is nothing
    // to wait for but time.
    QTest::qWait(200);
    EXPECT_EQ(shown.duplicatePolicy()->currentText(), "Add any new formats, skip the rest");
    EXPECT_TRUE(shown.matchByTitle()->isChecked());
    EXPECT_FALSE(shown.watchFolderEnabled()->isChecked());
    EXPECT_EQ(shown.folderPath()->fullText(), "~/Downloads");
    // The folder is shown even while watching is off, but its row is disabled and its text takes
    // the placeholder colour.
    EXPECT_FALSE(shown.folderRow()->isEnabled());
    EXPECT_EQ(shown.folderPath()->foregroundRole(), QPalette::PlaceholderText);
    EXPECT_EQ(shown.mainFormatOrder()->currentText(), "EPUB, then AZW3, MOBI, PDF");
    EXPECT_FALSE(shown.trashOriginals()->isChecked());
    EXPECT_FALSE(shown.fixOnImport()->isChecked());
}

TEST_F(ImportPaneTest, TheWatchToggleEnablesTheFolderRowWithoutChangingTheFolder) {
    auto& shown = open();
    shown.watchFolderEnabled()->click();
    // Booleans are stored as "1" and "0".
    ASSERT_TRUE(waitForStored("watchFolderEnabled", "1"));
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.folderRow()->isEnabled(); }));
    EXPECT_EQ(shown.folderPath()->foregroundRole(), QPalette::WindowText);
    shown.watchFolderEnabled()->click();
    ASSERT_TRUE(apptest::waitUntil([&] { return !shown.folderRow()->isEnabled(); }));
    // Turning the watch on and off must leave the folder unset. If the default were written, a
    // later change of default would no longer reach this library.
    EXPECT_EQ(stored("watchFolder"), std::nullopt);
}

TEST_F(ImportPaneTest, ControlsWriteTheirSettings) {
    auto& shown = open();
    shown.duplicatePolicy()->setCurrentIndex(1);
    // setCurrentIndex doesn't emit activated, which Qt sends when a person picks an entry, so the
    // test emits it itself.
    emit shown.duplicatePolicy()->activated(1);
    shown.mainFormatOrder()->setCurrentIndex(2);
    emit shown.mainFormatOrder()->activated(2);
    shown.matchByTitle()->click();
    shown.trashOriginals()->click();
    shown.fixOnImport()->click();
    EXPECT_TRUE(waitForStored("duplicatePolicy", "skip"));
    EXPECT_TRUE(waitForStored("mainFormatOrder", "firstAdded"));
    // This box starts out checked, so one click stores "0"; the two below start unchecked and
    // store "1".
    EXPECT_TRUE(waitForStored("matchByTitle", "0"));
    EXPECT_TRUE(waitForStored("trashOriginals", "1"));
    EXPECT_TRUE(waitForStored("fixOnImport", "1"));
}

TEST_F(ImportPaneTest, UnknownStoredChoicesShowTheDefaults) {
    // Written directly into the table, because these values match none of the choices. The pane
    // must fall back to its defaults and not show an empty box.
    seed({"INSERT INTO settings (key, value) VALUES ('duplicatePolicy', 'sometimes')",
          "INSERT INTO settings (key, value) VALUES ('mainFormatOrder', 'pdfFirst')"});
    auto& shown = open();
    QTest::qWait(200);
    EXPECT_EQ(shown.duplicatePolicy()->currentText(), "Add any new formats, skip the rest");
    EXPECT_EQ(shown.mainFormatOrder()->currentText(), "EPUB, then AZW3, MOBI, PDF");
}

TEST_F(ImportPaneTest, ChooseStoresTheFolderAndTheWatcherFollows) {
    const fs::path inbox = folder / "home" / "Inbox";
    fs::create_directories(inbox);
    // Watching is turned on first, because the Choose button can't be clicked while it is off.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::watchFolderEnabled(), true).wait());
    auto& shown = open();
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.chooseButton()->isEnabled(); }));
    panel->answer.reset();  // cancelled: nothing changes
    shown.chooseButton()->click();
    ASSERT_EQ(panel->asked.size(), 1u);
    EXPECT_EQ(panel->asked.front().prompt, "Choose");
    // No folder is stored yet, so the panel must open at the default one.
    EXPECT_EQ(panel->asked.front().directory.toStdString(), SettingKeys::watchFolder().defaultValue.path);
    // Gives an unwanted write time to land before its absence is checked.
    QTest::qWait(100);
    EXPECT_EQ(stored("watchFolder"), std::nullopt);

    panel->answer = inbox;
    shown.chooseButton()->click();
    // Only the end is compared, since the start depends on whether the path is shortened with a
    // tilde.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.folderPath()->fullText().endsWith("/Inbox"); }));
    // The test doesn't tell the watcher anything; it has to follow the stored setting.
    ASSERT_TRUE(apptest::waitUntil([&] { return engine->watcher()->watchedFolder() == inbox; }));
}

TEST_F(ImportPaneTest, HomeIsWrittenAsATilde) {
    struct Case {
        const char* path;
        const char* shown;
    };
    // The third case begins with the same characters as the home folder, but "/home/anna" isn't
    // inside "/home/ann". The match must therefore end at a slash or at the end of the path.
    for (const auto& c : std::vector<Case>{{"/home/ann/Downloads", "~/Downloads"},
                                           {"/home/ann", "~"},
                                           {"/home/anna/Books", "/home/anna/Books"},
                                           {"/srv/books", "/srv/books"}})
        EXPECT_EQ(ImportPane::abbreviatedPath(c.path, "/home/ann").toStdString(), c.shown);
}

TEST_F(ImportPaneTest, ImportHistoryOpensThatWindow) {
    auto& shown = open();
    shown.importHistoryButton()->click();
    EXPECT_EQ(opened, (std::vector<Scene>{Scene::importHistory}));
}

TEST_F(ImportPaneTest, WithoutAnEngineChangesAreDropped) {
    auto& shown = open(false);
    // Both ways of changing a setting are tried, a toggle and a chosen folder. Neither may crash
    // without an engine, and neither may leave a row in the catalog.
    shown.trashOriginals()->click();
    panel->answer = folder;
    shown.chooseButton()->click();
    QTest::qWait(200);
    EXPECT_EQ(stored("trashOriginals"), std::nullopt);
    EXPECT_EQ(stored("watchFolder"), std::nullopt);
}

}  // namespace
