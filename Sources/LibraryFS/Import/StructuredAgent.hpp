#pragma once
// The AI program the metadata fixer asks: one question (a system prompt, a prompt and the JSON schema the answer
// must follow) gives the answer as compact JSON with the call's cost, or a failure. ClaudeCLI runs the real
// program; tests hand in canned doubles, and an engine opened without an agent gets NoAgent.
#include <expected>
#include <memory>
#include <stop_token>
#include <string>

namespace tomery::libraryfs {

struct AgentReply {
    std::string output;  // compact JSON text: an object or an array
    double cost = 0;     // US dollars; 0 when not reported
    bool operator==(const AgentReply&) const = default;
};

struct AgentFailure {
    enum class Kind {
        failed,        // the program answered with an error, or not in the expected form
        notInstalled,  // no program to ask
        timedOut,      // no end within the time-out
        cancelled,     // the caller's stop token was raised
        system,        // the temporary folder, its files or the start of the program failed
    };
    Kind kind = Kind::failed;
    std::string message;  // for failed and system

    static AgentFailure failure(std::string message) { return {Kind::failed, std::move(message)}; }
    // The text shown to people and stored with jobs and fixes.
    std::string description() const;
    bool operator==(const AgentFailure&) const = default;
};

class StructuredAgent {
public:
    virtual ~StructuredAgent() = default;
    virtual std::expected<AgentReply, AgentFailure> run(const std::string& system, const std::string& prompt,
                                                        const std::string& schema, std::stop_token stop) = 0;
};

// Answers every question with notInstalled.
class NoAgent final : public StructuredAgent {
public:
    std::expected<AgentReply, AgentFailure> run(const std::string&, const std::string&, const std::string&,
                                                std::stop_token) override {
        return std::unexpected(AgentFailure{AgentFailure::Kind::notInstalled, {}});
    }
};

}  // namespace tomery::libraryfs
