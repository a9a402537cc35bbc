#pragma once
// One run of the converter program: started with posix_spawn from an argument vector (never a shell), standard
// input from /dev/null, standard output and error into a fresh log file "tool-<UUID>.log" in the given folder, the
// app's environment and current folder. The run waits for the child's exit; a stop request sends it SIGTERM and the
// run still waits, so no child outlives it.
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <vector>

namespace tomery::devices {

struct ConverterRun {
    struct Ended {
        int status = 0;                       // the exit code, or the number of the signal that ended the child
        std::optional<std::string> lastLine;  // the log's last non-empty line; none when it has none or isn't UTF-8
    };
    // What went wrong before the child ran.
    struct Failure {
        enum class Kind { log, launch };
        Kind kind = Kind::launch;
        std::error_code code;
    };

    // The log's tail that is looked at for the last line.
    static constexpr std::size_t logTailBytes = 1024 * 1024;

    static std::expected<Ended, Failure> run(const std::filesystem::path& program,
                                             const std::vector<std::string>& arguments,
                                             const std::filesystem::path& logFolder, std::stop_token stop);

    // The last non-empty line of a text, split at every line break (LF, CR, CR LF, VT, FF, NEL, LS, PS); none for
    // invalid UTF-8 or a text without one.
    static std::optional<std::string> lastLine(std::string_view log);
};

}  // namespace tomery::devices
