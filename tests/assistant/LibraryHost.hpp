#pragma once
// A library engine on a temporary data directory with the assistant's real tools over it: no screen, the
// engine's inactive stand-ins for outside services unless the test's set-up hands in others, and e-readers mounted
// as the test says. Calls go straight to the MCP server, one encoded line in, one reply out, as the socket host
// hands them over.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/JSON.hpp"
#include "Assistant/MCPServer.hpp"
#include "Assistant/TomeryTools.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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

    explicit LibraryHost(std::vector<tomery::assistant::SettingDescriptor> preferences = {}, const Adjust& adjust = {}) {
        tomery::libraryfs::Engine::Setup setup;
        setup.folder = dataDirectory();
        if (adjust) adjust(setup);
        auto opened = tomery::libraryfs::Engine::open(setup);
        if (!opened) throw std::runtime_error(opened.error().description());
        engine.emplace(std::move(*opened));
        services = tomery::assistant::AssistantServices::fromEngine(
            *engine, std::move(preferences), nullptr, [this] { return mounted; }, [] {});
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

    testsupport::TempDir dir;
    std::vector<tomery::libraryfs::MountedDevice> mounted;
    std::optional<tomery::libraryfs::Engine> engine;
    tomery::assistant::AssistantServices services;
    std::optional<tomery::assistant::MCPServer> server;
};

}  // namespace assistanttest
