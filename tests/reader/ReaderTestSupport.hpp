#pragma once
// The reader tests' ground: a folder of stub pages that record the calls they get and post what a test tells them,
// scripts run to their result, and reader environments on an engine of a temporary data directory.
#include "AppTestSupport.hpp"

#include "Tomery/ReaderPage/ReaderEnvironment.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include "Catalog/Observation/ManualClock.hpp"
#include "Catalog/Threads/WorkerPool.hpp"

#include <QVariant>
#include <QWebEnginePage>

#include <filesystem>
#include <functional>
#include <memory>

namespace readertest {

// The desktop's appearance as a test sets it.
class FakeAppearance : public tomery::app::AppearanceSource {
public:
    bool dark = false;
    bool reduce = false;
    std::function<void()> changed = [] {};
    bool isDark() const override { return dark; }
    bool reducesMotion() const override { return reduce; }
    void onChange(std::function<void()> callback) override { changed = std::move(callback); }
};

// Makes a fake the source of the shared appearance (before its first use) and turns it dark or light.
void setDark(bool dark);

// A resources folder whose Reader/index.html is the stub page: it defines window.tomery, records every call in
// window.calls, and posts a message with window.post(message) once window.relay exists.
std::filesystem::path writeStubResources(const std::filesystem::path& folder);

// Runs a script in the page's main world and waits for its result.
QVariant runScript(QWebEnginePage& page, const QString& script);
// Waits until the stub page's channel is up.
bool waitForRelay(QWebEnginePage& page);

// An environment on the engine's stores, with real workers, preferences in memory, the given clock and resources.
tomery::app::ReaderEnvironment environmentFor(const tomery::libraryfs::Engine& engine,
                                              std::shared_ptr<tomery::catalog::Clock> clock,
                                              std::optional<std::filesystem::path> resources);

// An engine on a data directory of the test program (one for all its tests: an engine stopped right after it
// opened can end on its own timer thread), a fake clock and an environment on the stub pages; the spare page and
// its warm-up loop are dropped after each test.
class ReaderTest : public apptest::AppTest {
protected:
    static void TearDownTestSuite();
    void SetUp() override;
    void TearDown() override;

    tomery::libraryfs::Engine* engine = nullptr;
    std::shared_ptr<tomery::catalog::ManualClock> clock;
    tomery::app::ReaderEnvironment environment;
};

}  // namespace readertest
