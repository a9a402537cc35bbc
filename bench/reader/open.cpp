// Open-to-first-answer of moby-dick.epub with a ready spare page against a cold page (goal: at most 0.5), and the
// peak memory growth while a page loads a 300 MB book against the book's size (goal: at most 1.2).
#include "BenchSupport.hpp"

#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include "Catalog/Observation/ManualClock.hpp"
#include "Catalog/Threads/WorkerPool.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QApplication>
#include <QElapsedTimer>
#include <QWebEngineView>

#include <fstream>
#include <iostream>

using namespace tomery;

namespace {

// Runs the reader without a screen and measures two things: how soon a book answers with and
// without a spare page, and how far peak memory grows while a large file is served. `waitUntil`
// keeps the Qt event loop turning while it waits, so page loads and callbacks can go on in this
// thread; `openOnce` and the wait for the spare both rest on it. Each round opens cold first, then
// has a spare made and opens again. The exit status reflects failures and the size of the served
// body, not the goals.
bool waitUntil(const std::function<bool()>& done, int seconds = 120) {
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < seconds * 1000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // Asked once more, so a condition met by the last batch of events still counts even when the
    // time is up.
    return done();
}

// Seconds from asking for the book to the page's first answer (opened, or failed without a renderer).
double openOnce(std::int64_t id, const app::ReaderEnvironment& environment) {
    bench::Stopwatch watch;
    std::shared_ptr<app::ReaderSession> session;
    app::ReaderSession::open(id, environment, [&](std::shared_ptr<app::ReaderSession> s) { session = std::move(s); });
    // The session may not have been handed over yet, so the null check comes first; any phase
    // other than loading ends the wait.
    waitUntil([&] { return session && session->phase().kind != app::ReaderSession::Phase::Kind::loading; });
    // The time is read before `session` is destroyed, so tearing it down is not counted.
    return watch.seconds();
}

}  // namespace

int main(int argc, char** argv) {
    // The environment must be set before `QApplication` is built, since the platform is chosen
    // there.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 1);
    // The final 0 keeps a build folder already set by the caller, while the two settings above
    // replace theirs.
    setenv("TOMERY_BUILD_DIR", testsupport::buildDir().c_str(), 0);
    QApplication application(argc, argv);
    const auto folder = std::filesystem::temp_directory_path() / ("tomery-bench-reader-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    int status = 0;
    {
        libraryfs::Engine::Setup setup;
        setup.folder = folder / "data";
        auto engine = libraryfs::Engine::open(std::move(setup));
        if (!engine) {
            std::cerr << "no engine: " << engine.error().description() << "\n";
            return 1;
        }
        // Kept in a variable as well as in the environment, because the rounds below move it
        // forward by hand.
        auto clock = std::make_shared<catalog::ManualClock>();
        app::ReaderEnvironment environment;
        environment.files = engine->readerFiles();
        environment.books = engine->books();
        environment.reading = engine->reading();
        environment.jobs = engine->jobs();
        environment.workers = std::make_shared<catalog::WorkerPool>(2);
        environment.clock = clock;
        environment.wallClock = [] { return 1.0; };

        const auto book = testsupport::fixturesDir() / "books" / "moby-dick.epub";
        auto id = engine->database()->write([&](catalog::Connection& c) -> catalog::DbResult<std::int64_t> {
            auto inserted = c.execute(
                "INSERT INTO \"books\" (\"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
                "\"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\") VALUES (?, 1, 1, 'M', 'M', '', '', '', 1)",
                {book.string()});
            if (!inserted) return std::unexpected(inserted.error());
            // Read in the same write as the insert, so the highest id is that of the row just
            // added.
            auto last = c.fetchValue<std::int64_t>("SELECT max(\"id\") FROM \"books\"");
            if (!last) return std::unexpected(last.error());
            return last->value_or(0);
        });
        // `*id` is reached only when the insert succeeded, as `||` stops at the first true side.
        if (!id || !engine->books()->relocate(*id, {catalog::BookFileInfo{"epub", book.string(), {}, {}}})) return 1;

        constexpr int rounds = 5;
        double cold = 0, warm = 0;
        for (int i = 0; i < rounds; ++i) {
            // From the second round on a spare may be left over, which would make this open a warm
            // one.
            app::ReaderPage::dropSpare();
            cold += openOnce(*id, environment);
            app::ReaderPage::tickLoop(environment, [] { return false; });
            clock->advance(2.5);
            waitUntil([] { return app::ReaderPage::hasSpare(); });
            // Having a spare doesn't mean that it has loaded, so events are run for another 1.5
            // seconds, outside the timed part.
            QElapsedTimer settle;  // the spare's page loads and says it is ready
            settle.start();
            while (settle.elapsed() < 1500) QApplication::processEvents(QEventLoop::AllEvents, 5);
            warm += openOnce(*id, environment);
            // Stopped before the next round, whose first open has to find no spare.
            app::ReaderPage::stopTickLoop();
        }
        // The ratio of the sums equals the ratio of the averages, as both cover the same number of
        // rounds.
        std::printf("reader_open: with a ready spare %.3f s, cold %.3f s, ratio %.2f (goal <= 0.5)\n", warm / rounds,
                    cold / rounds, warm / cold);

        // A 300 MB book served to a page that reads it whole.
        const auto large = folder / "large.epub";
        {
            // The inner block closes the stream, so all 300 blocks, 314,572,800 bytes, are flushed
            // before the size is asked.
            std::ofstream out(large, std::ios::binary);
            std::string block(1 << 20, 'x');
            for (int i = 0; i < 300; ++i) out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
        const auto size = static_cast<double>(std::filesystem::file_size(large));
        app::ReaderServer server(std::nullopt);
        server.setBook({large.string(), "epub"});
        // A peak never falls, so only memory above the highest point so far shows as growth.
        const long long before = bench::peakResidentBytes();
        auto request = server.start(1, "app", "/book");
        auto answer = app::ReaderServer::serve(*request);
        const long long after = bench::peakResidentBytes();
        std::printf("reader_serve: peak memory growth %.2f x the book's %.0f MB (goal <= 1.2)\n",
                    static_cast<double>(after - before) / size, size / 1e6);
        if (!answer || answer->body.size() != static_cast<std::size_t>(size)) status = 1;
    }
    // The block above has ended, so the engine and the server are destroyed before their files are
    // removed.
    std::filesystem::remove_all(folder);
    return status;
}
