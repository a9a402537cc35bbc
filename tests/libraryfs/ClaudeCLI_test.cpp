// The runner of the Claude command-line program, with fake programs written by the test (shell scripts), a short
// time-out, and TMPDIR pointed at a folder of the test.
#include "LibraryFS/Import/ClaudeCLI.hpp"
#include "TemporaryFolder.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

using namespace tomery::libraryfs;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Runs the command-line runner against shell scripts that stand in for the real program. Each test
// writes scripts with program(), gives their paths and a time-out to a ClaudeCLI, and checks the
// reply or the failure kind that run() hands back. What the script saw is read from files it
// writes itself, because the runner returns only the output and the cost. The tests end by asking
// leftovers() whether the run's temporary folder is gone, after success, failure, time-out and
// cancel alike.
class ClaudeCLITest : public ::testing::Test {
protected:
    // A program that runs the shell body; executable unless asked otherwise.
    fs::path program(const fs::path& path, const std::string& body, bool executable = true) {
        testsupport::writeFile(path, "#!/bin/sh\n" + body + "\n");
        ::chmod(path.c_str(), executable ? 0755 : 0644);
        return path;
    }
    std::vector<std::string> leftovers() { return temporary.leftovers("TomeryAgent-"); }

    // Must stay above temporary, whose initializer uses it: members are built in this order and
    // destroyed in reverse, so the folder outlives what points into it.
    testsupport::TempDir dir;
    importtest::TemporaryFolder temporary{dir / "tmp"};
};

TEST_F(ClaudeCLITest, TheProgramGetsItsArgumentsThePromptAndAPathOfItsOwn) {
    const fs::path seen = dir / "seen";
    fs::create_directories(seen);
    // Each argument is followed by a line "--", so one that holds a line break, like the system
    // prompt, can still be compared whole. cat reads until end of input, so the runner has to
    // close the script's stdin or the script would hang until the time-out.
    const std::string record = "for a in \"$@\"; do printf '%s\\n--\\n' \"$a\"; done > '" + (seen / "args").string() +
                               "'\necho \"$#\" > '" + (seen / "count").string() + "'\ncat > '" + (seen / "stdin").string() +
                               "'\necho \"$PATH\" > '" + (seen / "path").string() + "'\npwd > '" +
                               (seen / "cwd").string() + "'\n";
    // Not executable, then the one that runs, then one that would also do.
    const fs::path skipped = program(dir / "home/.local/bin/claude", "exit 3", false);
    // The answer's keys come as b, a with spaces between, so that the check of the output shows
    // they are rewritten.
    const fs::path used = program(dir / "home/.claude/local/claude",
                                  record + "echo '{\"is_error\":false,\"structured_output\":{\"b\": [1, 2], \"a\": "
                                           "\"x\"},\"total_cost_usd\":0.0123,\"result\":\"ignored\"}'");
    program(dir / "other/claude", "exit 4");
    // Order decides: the first candidate is passed over for its missing execute bit, and the third
    // is never reached. Their exit codes 3 and 4 would turn a wrong choice into a failed run.
    ClaudeCLI cli({skipped, used, dir / "other/claude"}, 5s);
    EXPECT_EQ(cli.locate(), used);

    const std::string system = "You identify ebooks.\nLine two.";
    const std::string schema = "{\"type\":\"object\"}";
    auto reply = cli.run(system, "the prompt\nwith two lines", schema, {});
    ASSERT_TRUE(reply) << reply.error().description();
    // Compact and with sorted keys, whatever the program's own layout: {"b": [1, 2], "a": "x"}
    // becomes {"a":"x","b":[1,2]}.
    EXPECT_EQ(reply->output, "{\"a\":\"x\",\"b\":[1,2]}");
    EXPECT_EQ(reply->cost, 0.0123);

    // Flags and their values count separately, and the line break in the system prompt doesn't
    // split it in two.
    EXPECT_EQ(testsupport::readFile(seen / "count"), "17\n");
    std::string expected;
    for (const auto& arg : ClaudeCLI::arguments(system, schema)) expected += arg + "\n--\n";
    EXPECT_EQ(testsupport::readFile(seen / "args"), expected);
    EXPECT_EQ(ClaudeCLI::arguments(system, schema),
              (std::vector<std::string>{"-p", "--model", "claude-haiku-5-5", "--output-format", "json", "--json-schema",
                                        schema, "--tools", "", "--setting-sources", "", "--strict-mcp-config",
                                        "--no-session-persistence", "--max-budget-usd", "0.05", "--system-prompt",
                                        system}));
    EXPECT_EQ(testsupport::readFile(seen / "stdin"), "the prompt\nwith two lines");
    // The program's own folder comes first, then a fixed list; the PATH of the test process is not
    // passed on.
    EXPECT_EQ(testsupport::readFile(seen / "path"), (dir / "home/.claude/local").string() + ":/usr/local/bin:/usr/bin:/bin\n");
    EXPECT_TRUE(testsupport::readFile(seen / "cwd").find("TomeryAgent-") != std::string::npos);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ClaudeCLITest, NoProgramMeansNotInstalledAndNothingWritten) {
    EXPECT_EQ(ClaudeCLI::candidatesIn("/h"),
              (std::vector<fs::path>{"/h/.local/bin/claude", "/h/.claude/local/claude", "/usr/local/bin/claude",
                                     "/usr/bin/claude"}));
    // A folder usually has its execute bits set, so a check of permissions alone would take it for
    // a program.
    ClaudeCLI none({dir / "missing", dir.path()}, 5s);  // a folder is no program either
    auto reply = none.run("s", "p", "{}", {});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind, AgentFailure::Kind::notInstalled);
    EXPECT_EQ(reply.error().description(),
              "Claude Code isn’t installed, so there’s nothing to ask. Install it and sign in, then try again.");
    EXPECT_TRUE(leftovers().empty());
    EXPECT_EQ((NoAgent().run("s", "p", "{}", {}).error().kind), AgentFailure::Kind::notInstalled);
}

TEST_F(ClaudeCLITest, WhatTheProgramAnswersAndHowItEnds) {
    struct Case {
        const char* name;
        std::string body;
        std::string failure;  // empty: a reply
        std::string output;
        double cost = 0;
    };
    // The exit code is named only when the output is no JSON object, as with "[1]" and exit 2. For
    // a reported error the text is the result, else the subtype, else a fixed sentence; a result
    // of 5 is no string and is passed over. An answer has to be an object or an array, so a plain
    // text is refused, while a cost given as the string "1" merely counts as 0.
    const std::vector<Case> cases = {
        {"nothing, exit 1", "exit 1", "Claude returned no answer (exit 1)", "", 0},
        {"not JSON", "echo 'Error: not signed in'", "Claude returned no answer (exit 0)", "", 0},
        {"an array at the top", "echo '[1]'; exit 2", "Claude returned no answer (exit 2)", "", 0},
        {"an error with its result", "echo '{\"is_error\":true,\"result\":\"Credit balance is too low\"}'",
         "Credit balance is too low", "", 0},
        {"an error with a subtype", "echo '{\"is_error\":true,\"subtype\":\"error_max_budget\"}'", "error_max_budget",
         "", 0},
        {"an error and nothing else", "echo '{\"is_error\":true,\"result\":5}'", "Claude reported an error", "", 0},
        {"a text for an answer", "echo '{\"structured_output\":\"text\"}'",
         "Claude’s answer wasn’t in the expected form", "", 0},
        {"no answer", "echo '{\"is_error\":false,\"result\":\"done\"}'", "Claude’s answer wasn’t in the expected form",
         "", 0},
        {"an array answer, cost not a number", "echo '{\"structured_output\":[true],\"total_cost_usd\":\"1\"}'", "",
         "[true]", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case overwrites the same path, which works because run() has returned before the
        // next script is written.
        const fs::path path = program(dir / "bin" / "claude", c.body);
        auto reply = ClaudeCLI({path}, 5s).run("s", "p", "{}", {});
        if (c.failure.empty()) {
            ASSERT_TRUE(reply) << reply.error().description();
            EXPECT_EQ(reply->output, c.output);
            EXPECT_EQ(reply->cost, c.cost);
        } else {
            ASSERT_FALSE(reply);
            EXPECT_EQ(reply.error().kind, AgentFailure::Kind::failed);
            EXPECT_EQ(reply.error().description(), c.failure);
        }
    }
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(ClaudeCLITest, ATimeOutEndsTheProgramAndACancelIsNoTimeOut) {
    const std::string answer = "echo '{\"structured_output\":{}}'\n";
    // An answer printed before the time-out does not count.
    const fs::path slow = program(dir / "slow/claude", answer + "sleep 30");
    const auto started = std::chrono::steady_clock::now();
    auto late = ClaudeCLI({slow}, 300ms).run("s", "p", "{}", {});
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, AgentFailure::Kind::timedOut);
    EXPECT_EQ(late.error().description(), "Claude took too long to answer");

    std::stop_source stop;
    // Declared after stop, so it is joined before stop is destroyed, even when an assertion leaves
    // the test early.
    std::jthread canceller([&] {
        std::this_thread::sleep_for(300ms);
        stop.request_stop();
    });
    // The time-out of 60 s lies far beyond the cancel at 300 ms, so only the stop request can end
    // this run early.
    auto cancelled = ClaudeCLI({slow}, 60s).run("s", "p", "{}", stop.get_token());
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, AgentFailure::Kind::cancelled);
    // Covers both runs together. The script sleeps for 30 s, so staying under 20 s shows that
    // neither run waited for it to finish.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);

    // A program that ignores SIGTERM is killed with its whole group after the grace time.
    const fs::path stubborn = program(dir / "stubborn/claude", "trap '' TERM\nsleep 60 &\nwait\nsleep 60");
    const auto before = std::chrono::steady_clock::now();
    auto killed = ClaudeCLI({stubborn}, 200ms).run("s", "p", "{}", {});
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error().kind, AgentFailure::Kind::timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
    EXPECT_TRUE(leftovers().empty());
}

}  // namespace
