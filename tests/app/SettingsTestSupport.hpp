#pragma once
// The ground of the settings tests: an engine on the test's data directory, the context a settings pane is built
// with (view queries, workers, the ordered settings queue, preferences in memory), and `sqlite3` on the catalog
// file as a reader independent of the app.
#include "ViewTestSupport.hpp"

#include "Tomery/Common/SettingsContext.hpp"

#include "Catalog/Threads/SerialExecutor.hpp"
#include "Platform/GuiExecutor.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QProcess>

#include <memory>
#include <optional>
#include <string>

namespace apptest {

class SettingsTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        preferences = tomery::platform::PreferenceStore::inMemory();
        writes = std::make_shared<tomery::catalog::SerialExecutor>(workers);
    }
    void TearDown() override {
        writes->stop();
        ViewTest::TearDown();
    }

    tomery::app::SettingsContext context(bool withEngine = true) {
        tomery::app::SettingsContext made;
        made.preferences = preferences.get();
        made.workers = workers;
        made.settingsWrites = writes;
        made.gui = std::make_shared<tomery::platform::GuiExecutor>();
        if (withEngine) {
            made.engine = &*engine;
            made.queries = queries ? queries : makeQueries();
        }
        return made;
    }

    std::filesystem::path catalogFile() const { return folder / "data" / "tomery.sqlite"; }

    // What `sqlite3` reads from the catalog: the output without its last line break.
    std::string sqlite(const std::string& sql) const {
        QProcess process;
        process.start("sqlite3", {QString::fromStdString(catalogFile().string()), QString::fromStdString(sql)});
        process.waitForFinished(10000);
        auto out = process.readAllStandardOutput().toStdString();
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    // The stored text of a setting, or none when it has no row.
    std::optional<std::string> stored(const std::string& key) const {
        const auto out = sqlite("SELECT 'v:' || value FROM settings WHERE key = '" + key + "'");
        if (out.empty()) return std::nullopt;
        return out.substr(2);
    }
    bool waitForStored(const std::string& key, const std::optional<std::string>& value) {
        return waitUntil([&] { return stored(key) == value; });
    }

    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    std::shared_ptr<tomery::catalog::SerialExecutor> writes;
};

}  // namespace apptest
