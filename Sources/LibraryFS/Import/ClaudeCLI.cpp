/*
 * Puts one question to the command-line program and turns its JSON output into an answer or a
 * typed failure. run() finds the program, writes the prompt into a private folder, starts the
 * child with its streams on files there, polls until it ends and hands the bytes to parseReply().
 * With files instead of pipes nothing has to be pumped while the child runs, so one loop can watch
 * the child, the stop token and the deadline. A call only reads the object's candidates and
 * time-out.
 */
#include "LibraryFS/Import/ClaudeCLI.hpp"

#include "LibraryFS/Import/PrivateFolder.hpp"
#include "Metadata/ChildSpawn.hpp"
#include "Metadata/FileBytes.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

extern char** environ;

namespace tomery::libraryfs {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t replyLimit = 16 << 20;

std::string systemError(int code) { return std::error_code(code, std::generic_category()).message(); }

// Removes the call's folder on every way out.
struct FolderGuard {
    fs::path folder;
    // The error_code overload keeps a failed removal from throwing out of a destructor, which
    // would end the process.
    ~FolderGuard() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Waits for the child without blocking past a poll step; true when it ended (its status in `status`).
bool reaped(pid_t child, int& status) { return ::waitpid(child, &status, WNOHANG) == child; }

// Ends the child's process group: SIGTERM, then SIGKILL when it is still there after the grace time.
int endGroup(pid_t child) {
    // The negative pid below addresses the whole process group, so the child must have been
    // started with ownGroup() and not yet be reaped; a reaped pid could belong to another process.
    int status = 0;
    ::kill(-child, SIGTERM);
    const auto giveUp = Clock::now() + ClaudeCLI::killAfter;
    while (Clock::now() < giveUp) {
        if (reaped(child, status)) {
            ::kill(-child, SIGKILL);  // whatever it left behind in its group
            return status;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(-child, SIGKILL);
    ::waitpid(child, &status, 0);
    // SIGKILL can't be caught or ignored, so the blocking wait above ends, and it leaves no
    // zombie.
    return status;
}

}  // namespace

std::vector<fs::path> ClaudeCLI::candidatesIn(const fs::path& home) {
    return {home / ".local/bin/claude", home / ".claude/local/claude", "/usr/local/bin/claude", "/usr/bin/claude"};
}

std::optional<fs::path> ClaudeCLI::locate() const {
    for (const auto& candidate : candidates_) {
        std::error_code ec;
        // Searchable directories pass X_OK too, hence the regular-file test; it follows symbolic
        // links, so a link to the program counts.
        if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

// The prompt isn't among them: it goes in on standard input, clear of the system's limit on
// argument size.
std::vector<std::string> ClaudeCLI::arguments(const std::string& system, const std::string& schema) {
    return {"-p",          "--model",        std::string(model),        "--output-format",
            "json",        "--json-schema",  schema,                    "--tools",
            "",            "--setting-sources", "",                     "--strict-mcp-config",
            "--no-session-persistence",      "--max-budget-usd",        std::string(budget),
            "--system-prompt",               system};
}

std::string ClaudeCLI::searchPath(const fs::path& program) {
    return program.parent_path().string() + ":/usr/local/bin:/usr/bin:/bin";
}

std::expected<AgentReply, AgentFailure> ClaudeCLI::parseReply(std::string_view bytes, int exitStatus) {
    const auto noAnswer = [&] {
        return std::unexpected(AgentFailure::failure("Claude returned no answer (exit " + std::to_string(exitStatus) + ")"));
    };
    // With exceptions off, malformed or empty output gives a discarded value and ends as "no
    // answer".
    auto reply = nlohmann::json::parse(bytes, nullptr, false);
    if (reply.is_discarded() || !reply.is_object()) return noAnswer();
    // The type is checked before get(), which throws on a mismatch. A reported error wins even
    // when structured output is present.
    if (const auto error = reply.find("is_error"); error != reply.end() && error->is_boolean() && error->get<bool>()) {
        for (const char* key : {"result", "subtype"})
            if (const auto text = reply.find(key); text != reply.end() && text->is_string())
                return std::unexpected(AgentFailure::failure(text->get<std::string>()));
        return std::unexpected(AgentFailure::failure("Claude reported an error"));
    }
    const auto output = reply.find("structured_output");
    if (output == reply.end() || !(output->is_object() || output->is_array()))
        return std::unexpected(AgentFailure::failure("Claude’s answer wasn’t in the expected form"));
    AgentReply answer;
    answer.output = output->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (const auto cost = reply.find("total_cost_usd"); cost != reply.end() && cost->is_number())
        answer.cost = cost->get<double>();
    return answer;
}

std::expected<AgentReply, AgentFailure> ClaudeCLI::run(const std::string& system, const std::string& prompt,
                                                       const std::string& schema, std::stop_token stop) {
    const auto program = locate();
    if (!program) return std::unexpected(AgentFailure{AgentFailure::Kind::notInstalled, {}});
    const auto systemFailure = [](std::string message) {
        return std::unexpected(AgentFailure{AgentFailure::Kind::system, std::move(message)});
    };

    auto made = makePrivateFolder("TomeryAgent-");
    if (!made) return systemFailure(made.error().message());
    // Set up before the files are written, so early returns clean up too; returns after a
    // successful spawn come only once the child has been reaped.
    const FolderGuard guard{*made};
    const fs::path promptFile = *made / "prompt.txt";
    const fs::path replyFile = *made / "reply.json";
    {
        std::ofstream out(promptFile, std::ios::binary);
        out << prompt;
        out.close();  // a write that fails only when the buffer goes out shows here
        std::ofstream reply(replyFile, std::ios::binary);
        reply.close();
        if (out.fail() || reply.fail()) return systemFailure("The question for Claude couldn’t be written.");
    }

    // The environment, PATH replaced.
    std::vector<std::string> environment;
    // The "=" in the prefix keeps variables such as PATHEXT.
    for (char** entry = environ; entry && *entry; ++entry)
        if (!std::string_view(*entry).starts_with("PATH=")) environment.emplace_back(*entry);
    environment.push_back("PATH=" + searchPath(*program));
    // These pointers lead into the strings' own buffers, so the environment must not grow or
    // change from here until the spawn; filling both in one loop would leave dangling pointers on
    // reallocation.
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    metadata::ChildSpawn spawning;
    spawning.readInputFrom(promptFile);
    spawning.writeOutputTo(replyFile);
    spawning.runIn(*made);
    spawning.ownGroup();
    pid_t child = 0;
    if (const int rc = spawning.spawn(program->string(), arguments(system, schema), envp.data(), child); rc != 0)
        return systemFailure("Claude couldn’t be started: " + systemError(rc));

    const auto deadline = Clock::now() + timeout_;
    int status = 0;
    bool timedOut = false;
    bool cancelled = false;
    // The child is checked first, so one that ended just at the deadline still counts as answered.
    while (!reaped(child, status)) {
        if (stop.stop_requested()) {
            cancelled = true;
            status = endGroup(child);
            break;
        }
        if (Clock::now() >= deadline) {
            timedOut = true;
            status = endGroup(child);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (cancelled) return std::unexpected(AgentFailure{AgentFailure::Kind::cancelled, {}});
    if (timedOut) return std::unexpected(AgentFailure{AgentFailure::Kind::timedOut, {}});

    const auto bytes = metadata::FileBytes::whole(replyFile, replyLimit);
    if (!bytes) return systemFailure("Claude’s answer couldn’t be read.");
    // As shells do it: exit code 2 stays 2, an end by SIGKILL (9) gives 128 + 9 = 137.
    const int exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return parseReply(*bytes, exitStatus);
}

}  // namespace tomery::libraryfs
