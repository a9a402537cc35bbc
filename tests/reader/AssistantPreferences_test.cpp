// The assistant's rows for the app's own preferences reach an open reader at once: a change written from a tool's
// thread lands in the store on the GUI thread, and the reader's page gets the new style.
#include "Tomery/Assistant/AssistantPreferences.hpp"
#include "Tomery/Reader/ReaderView.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include "ReaderTestSupport.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tomery::app;
using tomery::assistant::JSON;

namespace {

class AssistantPreferencesTest : public readertest::ReaderTest {
protected:
    tomery::platform::PreferenceStore& preferences() { return *environment.preferences; }

    // What the page's setStyle calls carried, newest last.
    static QStringList styles(const ReaderPage& page) {
        // Other scripts are sent to the page too. Filtering on the exact start of the call lets
        // the sizes before and after a write count restyles alone, and makes back() the newest
        // style.
        QStringList list;
        for (const auto& script : page.sentScripts())
            if (script.startsWith("window.tomery.setStyle(")) list << script;
        return list;
    }
};

TEST_F(AssistantPreferencesTest, AChangeFromAToolsThreadRestylesTheOpenReader) {
    // Both keys start unset, so neither case can find its value left over from earlier.
    for (const auto& key : {"readerTextSize", "readerFace"}) preferences().remove(key);
    const auto id = apptest::addBook(*engine, "Moby-Dick");
    const auto path = (folder / "moby-dick.epub").string();
    std::filesystem::copy_file(testsupport::sampleBook("moby-dick.epub"), path);
    auto page = ReaderPage::make(environment);
    ASSERT_TRUE(readertest::waitForRelay(*page));
    // The page holds back setStyle calls until it has been told "ready". The stub page does not
    // say so by itself, and the relay must be there before anything can be posted.
    readertest::runScript(*page, "post({type: 'ready'})");
    ASSERT_TRUE(apptest::waitUntil([&] { return page->isReady(); }));
    auto session = std::make_shared<ReaderSession>(id, "Moby-Dick",
                                                   tomery::libraryfs::ReaderFiles::Readable{path, "epub"}, page,
                                                   environment, [](const QUrl&) {});
    QWidget host;
    // The host owns the view and is declared after the session and the page, so it is destroyed
    // first and takes the view with it while both still exist.
    new ReaderView(session, preferences(), {}, &host);
    host.show();

    const auto rows = assistantPreferences(preferences());
    const auto row = [&](const std::string& name) {
        // A missing name gives rows.end(), which is why both names are asserted before the loop
        // dereferences the result.
        return std::ranges::find(rows, name, &tomery::assistant::SettingDescriptor::name);
    };
    ASSERT_NE(row("readerTextSize"), rows.end());
    ASSERT_NE(row("readerFace"), rows.end());
    const struct {
        const char* name;
        JSON value;
        QString carried;
    } cases[] = {
        {"readerTextSize", JSON(std::int64_t(135)), "\"size\":135"},
        {"readerFace", JSON(std::string("DejaVu Sans")), "DejaVu Sans"},
    };
    for (const auto& c : cases) {
        const auto before = styles(*page).size();
        // Set on the tool's thread and polled on this one, so it has to be atomic.
        std::atomic<bool> written = false;
        std::thread tool([&] {
            EXPECT_TRUE(row(c.name)->write(c.value)) << c.name;
            written = true;
        });
        // Joining at once would block the GUI thread, which the write needs in order to reach the
        // store. The wait keeps events running until the write has returned, and only then is join
        // free of that risk.
        EXPECT_TRUE(apptest::waitUntil([&] { return written.load(); })) << c.name;
        tool.join();
        // There is no wait here: once write has returned, its restyle must already have been sent,
        // and exactly once. For the first case the new script carries "size":135.
        ASSERT_EQ(styles(*page).size(), before + 1) << c.name;
        EXPECT_TRUE(styles(*page).back().contains(c.carried)) << c.name << " " << styles(*page).back().toStdString();
        EXPECT_EQ(row(c.name)->read().value().encoded(), c.value.encoded()) << c.name;
    }
}

}  // namespace
