#pragma once
// The ground of the AI fix tests: an engine whose fixer asks a canned AI double, which gives every book the same
// answer.
#include "SettingsTestSupport.hpp"

#include "LibraryFS/Import/StructuredAgent.hpp"

#include <mutex>
#include <string>

namespace apptest {

struct CannedAgent : tomery::libraryfs::StructuredAgent {
    std::mutex mutex;
    std::string answer = R"({"identified":true,"confidence":90,"reasoning":"The text names it.","title":"New Title"})";

    std::expected<tomery::libraryfs::AgentReply, tomery::libraryfs::AgentFailure> run(const std::string&,
                                                                                      const std::string&,
                                                                                      const std::string&,
                                                                                      std::stop_token) override {
        std::lock_guard lock(mutex);
        return tomery::libraryfs::AgentReply{answer, 0.01};
    }
};

class FixTest : public SettingsTest {
protected:
    void SetUp() override {
        SettingsTest::SetUp();
        tomery::libraryfs::Engine::Setup setup;
        setup.agent = agent;
        reopenEngine(std::move(setup));
    }

    // A value of the catalog read on a reader.
    std::int64_t count(const std::string& sql) {
        auto value = engine->database()->read(
            [&](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        return value && *value ? **value : -1;
    }

    std::shared_ptr<CannedAgent> agent = std::make_shared<CannedAgent>();
};

}  // namespace apptest
