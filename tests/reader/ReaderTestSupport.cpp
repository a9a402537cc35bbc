/*
 * Runs the reader against real web pages with stub content, a real engine and a clock that the
 * tests move by hand. Calls into the page are recorded by the stub script, and test messages
 * travel back over the web channel; the C++ helpers run scripts and wait on the event loop for
 * their results. The engine and worker pool are made on first use and shared by a suite, while
 * each test gets its own clock, stub folder and environment.
 */
#include "ReaderTestSupport.hpp"

#include "TestSupport.hpp"

#include <QWebEngineScript>
#include <QEventLoop>
#include <QTimer>

namespace readertest {

namespace {

// The policy allows scripts from the page's own origin only, which rules out inline code, so the
// stub script has to be a file of its own.
constexpr std::string_view stubPage = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8">
<meta http-equiv="Content-Security-Policy" content="default-src 'self' blob:; script-src 'self'; frame-src blob: data:">
<script src="stub.js"></script></head><body><p>stub</p></body></html>
)";

// Each call is kept as an array with its name first and its argument after it. The relay is set in
// a callback once the channel has connected, and post fails before that.
constexpr std::string_view stubScript = R"('use strict'
window.calls = []
// The preview page has no channel.
if (window.QWebChannel) new QWebChannel(qt.webChannelTransport, channel => { window.relay = channel.objects.tomery })
window.post = message => window.relay.post(message)
window.tomery = {
    open(options) { calls.push(['open', options]) },
    setStyle(style) { calls.push(['setStyle', style]) },
    goTo(href) { calls.push(['goTo', href]) },
    next() { calls.push(['next']) },
    prev() { calls.push(['prev']) },
}
window.preview = { setStyle(style) { calls.push(['setStyle', style]) } }
)";

}  // namespace

void setDark(bool dark) {
    // Runs once per program. The source has to be in place before the first use of shared(), which
    // is called here at once so that the appearance is listening to the fake before changed() is
    // called below.
    static FakeAppearance* fake = [] {
        auto source = std::make_unique<FakeAppearance>();
        auto* kept = source.get();
        tomery::app::SystemAppearance::useSource(std::move(source));
        tomery::app::SystemAppearance::shared();
        return kept;
    }();
    fake->dark = dark;
    fake->changed();
}

std::filesystem::path writeStubResources(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder / "Reader");
    std::filesystem::create_directories(folder / "foliate-js");
    testsupport::writeFile(folder / "Reader" / "index.html", stubPage);
    testsupport::writeFile(folder / "Reader" / "preview.html", stubPage);
    testsupport::writeFile(folder / "Reader" / "stub.js", stubScript);
    return folder;
}

QVariant runScript(QWebEnginePage& page, const QString& script) {
    QVariant result;
    bool done = false;
    // The result is delivered through the event loop, so the wait has to keep that loop running.
    page.runJavaScript(script, QWebEngineScript::MainWorld, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    apptest::waitUntil([&] { return done; });
    return result;
}

bool waitForRelay(QWebEnginePage& page) {
    return apptest::waitUntil([&] { return runScript(page, QStringLiteral("Boolean(window.relay)")).toBool(); },
                              std::chrono::seconds(30));
}

namespace {
// The readers' workers, stopped on the main thread after each suite: work still queued or running can hold the
// pool, and a pool whose last owner goes on one of its own workers can't join that worker.
std::shared_ptr<tomery::catalog::WorkerPool>& sharedWorkers() {
    static std::shared_ptr<tomery::catalog::WorkerPool> workers;
    return workers;
}
}  // namespace

tomery::app::ReaderEnvironment environmentFor(const tomery::libraryfs::Engine& engine,
                                              std::shared_ptr<tomery::catalog::Clock> clock,
                                              std::optional<std::filesystem::path> resources) {
    // The pool is made again when a suite before this one has stopped and released it.
    if (!sharedWorkers()) sharedWorkers() = std::make_shared<tomery::catalog::WorkerPool>(2);
    // One store for the whole program: preferences set by one test are still there in the next
    // unless they are removed.
    static auto preferences = tomery::platform::PreferenceStore::inMemory();
    auto environment = tomery::app::ReaderEnvironment::of(engine, *preferences, sharedWorkers(), std::move(clock));
    environment.resources = std::move(resources);
    environment.wallClock = [] { return 1'700'000'000.0; };
    return environment;
}

namespace {
std::optional<tomery::libraryfs::Engine>& sharedEngine() {
    static std::optional<tomery::libraryfs::Engine> engine;
    return engine;
}
}  // namespace

void ReaderTest::TearDownTestSuite() {
    if (auto& workers = sharedWorkers()) {
        // The workers stop before the engine is released, since their jobs work on its stores.
        workers->stop();
        workers.reset();
    }
    sharedEngine().reset();
}

void ReaderTest::SetUp() {
    AppTest::SetUp();
    if (!sharedEngine()) sharedEngine().emplace(apptest::openEngine(apptest::sandbox() / "reader-data"));
    engine = &*sharedEngine();
    clock = std::make_shared<tomery::catalog::ManualClock>();
    environment = environmentFor(*engine, clock, writeStubResources(folder / "share"));
}

void ReaderTest::TearDown() {
    tomery::app::ReaderPage::stopTickLoop();
    tomery::app::ReaderPage::dropSpare();
    environment = {};
    AppTest::TearDown();
}

}  // namespace readertest
