#pragma once
// A library engine on a temporary data directory with the assistant's real tools over it: no screen, the
// engine's inactive stand-ins for outside services unless the test's set-up hands in others, and e-readers mounted
// as the test says. Calls go straight to the MCP server, one encoded line in, one reply out, as the socket host
// hands them over.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/MCPServer.hpp"
#include "Assistant/TomeryTools.hpp"
#include "Catalog/Database/DatabasePool.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <chrono>
#include <functional>
#include <thread>
#include <optional>
#include <string>
#include <vector>

namespace assistanttest {

struct ToolReply {
    std::string text;
    bool isError = false;
    // The text read as JSON (null for an error text that isn't JSON).
    tomery::assistant::JSON json() const {
        auto decoded = tomery::assistant::JSON::decode(text);
        return decoded ? *decoded : tomery::assistant::JSON();
    }
};

class LibraryHost {
public:
    static constexpr const char* version = "9.8.7";

    using Adjust = std::function<void(tomery::libraryfs::Engine::Setup&)>;

    explicit LibraryHost(std::vector<tomery::assistant::SettingDescriptor> preferences = {}, const Adjust& adjust = {},
                         tomery::assistant::AssistantServices::Quit quit = [] {}) {
        tomery::libraryfs::Engine::Setup setup;
        setup.folder = dataDirectory();
        if (adjust) adjust(setup);
        auto opened = tomery::libraryfs::Engine::open(setup);
        if (!opened) throw std::runtime_error(opened.error().description());
        engine.emplace(std::move(*opened));
        services = tomery::assistant::AssistantServices::fromEngine(
            *engine, std::move(preferences), nullptr, [this] { return mounted; }, std::move(quit));
        server.emplace(tomery::assistant::TomeryTools::server(services, version));
    }
    ~LibraryHost() { engine->stop(); }
    LibraryHost(const LibraryHost&) = delete;
    LibraryHost& operator=(const LibraryHost&) = delete;

    std::filesystem::path dataDirectory() const { return dir.path() / "data"; }
    std::filesystem::path catalogFile() const { return dataDirectory() / "tomery.sqlite"; }

    // The reply to one request line, decoded.
    tomery::assistant::JSON request(const tomery::assistant::JSON& message) const {
        auto reply = server->handle(message.encoded());
        if (!reply) return {};
        return tomery::assistant::JSON::decode(*reply).value_or(tomery::assistant::JSON());
    }

    ToolReply call(const std::string& tool, const tomery::assistant::JSON& arguments =
                                                tomery::assistant::JSON(tomery::assistant::JSON::Object{})) const {
        using tomery::assistant::JSON;
        const auto reply = request(JSON::object(
            {{"jsonrpc", "2.0"},
             {"id", 1},
             {"method", "tools/call"},
             {"params", JSON::object({{"name", tool}, {"arguments", arguments}})}}));
        const auto* result = reply.member("result");
        if (!result) {
            ADD_FAILURE() << "no result: " << reply.encoded();
            return {};
        }
        const auto& content = *result->member("content")->arrayValue();
        return {*content.at(0).member("text")->stringValue(), *result->member("isError")->boolValue()};
    }

    // A tool's reply that must not be an error.
    tomery::assistant::JSON answer(const std::string& tool, const tomery::assistant::JSON& arguments) const {
        auto reply = call(tool, arguments);
        EXPECT_FALSE(reply.isError) << reply.text;
        return reply.json();
    }

    tomery::catalog::DatabasePool& db() const { return *engine->database(); }
    // The first column of the first row of a read, -1 (or "<none>") when there is none or it is NULL.
    std::int64_t number(const std::string& sql) const {
        auto value = db().read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::int64_t>(sql); });
        return value && *value ? **value : -1;
    }
    std::string text(const std::string& sql) const {
        auto value = db().read([&](tomery::catalog::Connection& c) { return c.fetchValue<std::string>(sql); });
        return value && *value ? **value : "<none>";
    }
    void execute(const std::string& sql) const {
        auto done = db().write([&](tomery::catalog::Connection& c) { return c.execute(sql); });
        ASSERT_TRUE(done) << done.error().description();
    }
    // Polls the count of `sql` until it reaches `least` or 20 s pass; the last count seen.
    std::int64_t waitFor(const std::string& sql, std::int64_t least) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        auto seen = number(sql);
        while (seen < least && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            seen = number(sql);
        }
        return seen;
    }
    // A tool's reply text, "error: " first when it is a refusal.
    std::string reply(const std::string& tool, const tomery::assistant::JSON& arguments) const {
        auto answer = call(tool, arguments);
        return (answer.isError ? "error: " : "") + answer.text;
    }

    testsupport::TempDir dir;
    std::vector<tomery::libraryfs::MountedDevice> mounted;
    std::optional<tomery::libraryfs::Engine> engine;
    tomery::assistant::AssistantServices services;
    std::optional<tomery::assistant::MCPServer> server;
};

}  // namespace assistanttest
