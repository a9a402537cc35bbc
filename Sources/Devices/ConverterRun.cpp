/*
 * Runs one child process to its end and reduces the outcome to a status and the last line it
 * printed. run() creates the log, hands its descriptor to the spawn as the child's output, waits,
 * and then reads the end of the same file through that descriptor: readLogTail() supplies the
 * bytes and lastLine() picks the line. What fails before the child starts comes back as a Failure;
 * what happens afterwards is told by the status. A tail that can't be read only leaves the line
 * out.
 */
#include "Devices/ConverterRun.hpp"

#include "Metadata/ChildSpawn.hpp"
#include "Metadata/TextTools.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace tomery::devices {

namespace {

std::error_code lastError() { return {errno, std::generic_category()}; }

// The log's end, at most `logTailBytes`, starting at a character boundary.
std::optional<std::string> readLogTail(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return std::nullopt;
    const auto size = static_cast<std::size_t>(info.st_size);
    const std::size_t start = size > ConverterRun::logTailBytes ? size - ConverterRun::logTailBytes : 0;
    std::string bytes(size - start, '\0');
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t got = ::pread(fd, bytes.data() + filled, bytes.size() - filled, static_cast<off_t>(start + filled));
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) break;
        filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
    // A cut can land inside a character: after the first byte of a three-byte one, two
    // continuation bytes lead and skip becomes 2. Left in place, they would make lastLine() reject
    // the whole tail as invalid.
    if (start > 0) {
        std::size_t skip = 0;
        while (skip < bytes.size() && skip < 4 && (static_cast<unsigned char>(bytes[skip]) & 0xC0) == 0x80) ++skip;
        bytes.erase(0, skip);
    }
    return bytes;
}

}  // namespace

std::optional<std::string> ConverterRun::lastLine(std::string_view log) {
    if (!metadata::text::isValidUTF8(log)) return std::nullopt;
    std::optional<std::string> last;
    std::size_t lineStart = 0;
    std::size_t at = 0;
    // An empty line doesn't replace the line found before it, so trailing line breaks don't hide
    // the last text.
    const auto endLine = [&](std::size_t end) {
        if (end > lineStart) last = std::string(log.substr(lineStart, end - lineStart));
    };
    while (at < log.size()) {
        std::size_t length = 1;
        const char32_t c = metadata::text::codePointAt(log, at, length);
        if (c == U'\n' || c == U'\r' || c == U'\v' || c == U'\f' || c == 0x85 || c == 0x2028 || c == 0x2029) {
            endLine(at);
            at += length;
            if (c == U'\r' && at < log.size() && log[at] == '\n') ++at;
            lineStart = at;
            continue;
        }
        at += length;
    }
    endLine(log.size());
    return last;
}

std::expected<ConverterRun::Ended, ConverterRun::Failure> ConverterRun::run(const std::filesystem::path& program,
                                                                            const std::vector<std::string>& arguments,
                                                                            const std::filesystem::path& logFolder,
                                                                            std::stop_token stop) {
    const auto logPath = logFolder / ("tool-" + metadata::text::randomUUID() + ".log");
    const int log = ::open(logPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (log < 0) return std::unexpected(Failure{Failure::Kind::log, lastError()});

    metadata::ChildSpawn spawning;
    spawning.sendOutputTo(log);
    pid_t child = 0;
    const int launched = spawning.spawn(program.string(), arguments, environ, child);
    if (launched != 0) {
        ::close(log);
        return std::unexpected(Failure{Failure::Kind::launch, {launched, std::generic_category()}});
    }

    // The child is signalled only until it has been waited for: it stays a zombie (its id not reusable) between
    // the wait that sees its exit and the one that reaps it.
    std::mutex mutex;
    bool exited = false;
    {
        // If the stop has been requested already, the callback runs right here in the constructor,
        // so the child gets its signal in that case too.
        std::stop_callback terminate(stop, [&] {
            std::lock_guard lock(mutex);
            if (!exited) ::kill(child, SIGTERM);
        });
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        // Declared after the callback and so released before it: the callback's destructor waits
        // for a call in progress, which may itself be waiting for this mutex, and the other order
        // would deadlock.
        std::lock_guard lock(mutex);
        exited = true;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    Ended ended;
    // An exit with code 15 and death by SIGTERM both give 15; the status alone doesn't tell them
    // apart.
    ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? WTERMSIG(status) : status;
    if (const auto tail = readLogTail(log)) ended.lastLine = lastLine(*tail);
    ::close(log);
    return ended;
}

}  // namespace tomery::devices
