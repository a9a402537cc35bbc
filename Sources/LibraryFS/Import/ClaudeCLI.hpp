#pragma once
// Asks the Claude Code command-line program one question per call: the prompt goes to its standard input and its
// JSON result comes back on standard output, both through files in a private temporary folder ("TomeryAgent-" and
// a UUID) that the call removes again. The program runs in a process group of its own with a PATH of its folder
// and the system's; a call that runs past the time-out, or whose caller stops it, ends the group (SIGTERM, then
// SIGKILL after 5 seconds for a program that ignores it).
#include "LibraryFS/Import/StructuredAgent.hpp"

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class ClaudeCLI final : public StructuredAgent {
public:
    static constexpr std::string_view model = "claude-haiku-5-5";
    static constexpr std::string_view budget = "0.05";
    static constexpr std::chrono::seconds defaultTimeout{180};
    static constexpr std::chrono::seconds killAfter{5};

    // The places the program is looked for, in order: under the home folder, then the system's.
    static std::vector<std::filesystem::path> candidatesIn(const std::filesystem::path& home);

    explicit ClaudeCLI(const std::filesystem::path& home)
        : ClaudeCLI(candidatesIn(home), defaultTimeout) {}
    ClaudeCLI(std::vector<std::filesystem::path> candidates, std::chrono::milliseconds timeout)
        : candidates_(std::move(candidates)), timeout_(timeout) {}

    std::expected<AgentReply, AgentFailure> run(const std::string& system, const std::string& prompt,
                                                const std::string& schema, std::stop_token stop) override;

    // The first candidate that is an executable file.
    std::optional<std::filesystem::path> locate() const;
    // The 17 arguments after the program's name.
    static std::vector<std::string> arguments(const std::string& system, const std::string& schema);
    // The program's folder, then the system's folders.
    static std::string searchPath(const std::filesystem::path& program);
    // The result object the program wrote, read as an answer; `exitStatus` goes into the "no answer" message.
    static std::expected<AgentReply, AgentFailure> parseReply(std::string_view bytes, int exitStatus);

private:
    std::vector<std::filesystem::path> candidates_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tomery::libraryfs
