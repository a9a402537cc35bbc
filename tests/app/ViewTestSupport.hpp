#pragma once
// The ground of the browsing view tests: an engine on the test's temporary data directory, the view queries on it
// (reads on a pool of the test's own, delivery and timers on the GUI thread), and seeding by SQL in one write.
#include "AppTestSupport.hpp"

#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Threads/WorkerPool.hpp"
#include "Platform/GuiClock.hpp"
#include "Platform/GuiExecutor.hpp"

#include <unicode/locid.h>

#include <QLocale>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apptest {

class ViewTest : public AppTest {
protected:
    void SetUp() override {
        AppTest::SetUp();
        useLocale("en_US");
        engine.emplace(openEngine(folder / "data"));
    }
    void TearDown() override {
        destroyViews();
        queries.reset();
        workers->stop();
        if (engine) engine->stop();
        useLocale("en_US");
        AppTest::TearDown();
    }
    // Views that hold observations end before the engine.
    virtual void destroyViews() {}

    // Replaces the test's engine by one opened with `setup` (its outside services) on the same data directory.
    void reopenEngine(tomery::libraryfs::Engine::Setup setup) {
        engine->stop();
        engine.reset();
        setup.folder = folder / "data";
        auto opened = tomery::libraryfs::Engine::open(std::move(setup));
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
    }

    static void useLocale(const char* name) {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale(name), status);
        QLocale::setDefault(QLocale(QString::fromLatin1(name)));
    }

    std::shared_ptr<tomery::app::ViewQueries> makeQueries() {
        queries = tomery::app::ViewQueries::make({engine->database(), engine->books()->edits(), workers,
                                                  std::make_shared<tomery::platform::GuiExecutor>(),
                                                  std::make_shared<tomery::platform::GuiClock>(),
                                                  [this] { return busy.load(); }});
        return queries;
    }

    // Runs the statements in one write.
    void seed(const std::vector<std::string>& statements) {
        auto done = engine->database()->write([&](tomery::catalog::Connection& c) -> tomery::catalog::DbResult<void> {
            for (const auto& sql : statements)
                if (auto s = c.execute(sql); !s) return std::unexpected(s.error());
            return {};
        });
        ASSERT_TRUE(done) << done.error().description();
    }

    // A book row with the columns every list reads; its id.
    std::int64_t book(const std::string& title, const std::string& extraColumns = {}, const std::string& extraValues = {}) {
        const std::int64_t id = ++lastBook;
        seed({"INSERT INTO \"books\" (\"id\", \"path\", \"fileSize\", \"fileModified\", \"title\", \"sortTitle\", "
              "\"author\", \"authorSort\", \"authorLastNameSort\", \"addedAt\"" +
              (extraColumns.empty() ? "" : ", " + extraColumns) + ") VALUES (" + std::to_string(id) + ", '/books/" +
              std::to_string(id) + ".epub', 25000, 1, '" + title + "', '" + title + "', 'Ann Author', 'Author, Ann', "
              "'Author', 1700000000" + (extraValues.empty() ? "" : ", " + extraValues) + ")"});
        return id;
    }

    std::optional<tomery::libraryfs::Engine> engine;
    std::shared_ptr<tomery::catalog::WorkerPool> workers = std::make_shared<tomery::catalog::WorkerPool>(2);
    std::shared_ptr<tomery::app::ViewQueries> queries;
    std::atomic<bool> busy{false};
    std::int64_t lastBook = 0;
};

}  // namespace apptest
