/*
 * Lets a test drive the whole path from settings and books through the Kindle sender to the
 * recorded outcome. A test calls open first, since the other helpers reach through the engine,
 * then stores an address, adds books, sends, and polls the database until the job leaves the
 * running state. TearDown stops the engine before the members are destroyed.
 */
#pragma once
// An opened engine on a temporary data directory with a chosen mailer, books whose files the test writes, and
// reads of the jobs and the send log.
#include "../catalog/CatalogTestSupport.hpp"
#include "Catalog/Records/Job.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "SendToKindle/KindleEmailSender.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace sendtest {

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using tomery::sendtokindle::KindleEmailSender;

class SenderFixture : public ::testing::Test {
protected:
    // An ASSERT here returns from this helper alone, not from the test, so after a failed open the
    // engine stays empty and the caller runs on.
    void open(std::shared_ptr<KindleMailer> mailer) {
        Engine::Setup s;
        s.folder = dir / "data";
        s.kindleMail = KindleEmailSender::setup(std::move(mailer));
        auto opened = Engine::open(s);
        ASSERT_TRUE(opened) << opened.error().description();
        engine = std::move(*opened);
    }
    void TearDown() override {
        if (engine) engine->stop();
    }
    // Both writes are waited for, so they have finished before the caller starts a send.
    void setAddress(const std::string& address, const std::string& from = "") {
        ASSERT_TRUE(engine->settings()->set(SettingKeys::kindleEmail(), address).wait());
        ASSERT_TRUE(engine->settings()->set(SettingKeys::kindleEmailFrom(), from).wait());
    }
    // A book with files written under the test's folder: (file name, bytes) pairs; the format is the extension.
    std::int64_t addBook(const std::string& title, const std::vector<std::pair<std::string, std::string>>& files) {
        auto& db = *engine->database();
        const auto id = catalogtest::insertBook(db, title);
        for (const auto& [name, bytes] : files) {
            // The id prefix keeps equal file names of different books apart: a.epub of book 7
            // becomes 7-a.epub, stored with the format epub. A name needs an extension, since
            // substr(1) throws on an empty one.
            const auto path = dir / "books" / (std::to_string(id) + "-" + name);
            testsupport::writeFile(path, bytes);
            catalogtest::exec(db,
                              "INSERT INTO \"bookFiles\" (\"bookID\", \"format\", \"path\", \"size\", \"modified\") "
                              "VALUES (?, ?, ?, ?, 0)",
                              {id, path.extension().string().substr(1), path.string(),
                               static_cast<std::int64_t>(bytes.size())});
        }
        return id;
    }
    std::optional<Job> job(std::int64_t id) {
        // A failed read and a missing row both come back as no job.
        auto row = engine->database()->read([&](Connection& c) { return Job::fetchOne(c, id); });
        return row ? *row : std::nullopt;
    }
    std::vector<Job> jobs() {
        auto rows = engine->database()->read([&](Connection& c) { return Job::fetchAll(c, "ORDER BY \"id\""); });
        return rows.value_or(std::vector<Job>{});
    }
    // The job once it has ended (or as it is after a long wait).
    Job ended(std::int64_t id) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            if (auto j = job(id); j && j->state != JobState::running) return *j;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // After 30 seconds the job is returned even if it still runs, so the caller's checks fail
        // instead of hanging; a missing job gives a default one.
        return job(id).value_or(Job{});
    }
    std::vector<KindleSend> rows(std::int64_t jobID) { return engine->kindleSends()->rows(jobID).value(); }
    std::vector<KindleSendState> states(std::int64_t jobID) {
        std::vector<KindleSendState> out;
        for (const auto& r : rows(jobID)) out.push_back(r.state);
        return out;
    }
    KindleEmailSending& sender() { return *engine->kindleMail(); }

    // Declared before the engine, so it is destroyed after it and the folder outlives the engine
    // using it.
    testsupport::TempDir dir;
    std::optional<Engine> engine;
};

}  // namespace sendtest
