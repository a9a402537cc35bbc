// flintmoor: the converter's entry. Gives the legacy argument form its chance, parses the command line
// and runs exactly one subcommand; the exit status is what callers rely on.
#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "memory.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <string>
#include <type_traits>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kInternalFault = 101;

// A closed standard stream is reopened so that no file the program opens takes its number; output to
// a closed standard output then fails like any other failed write.
void reopen_closed_standard_streams() {
    struct Std {
        int fd;
        const char* device;
        int mode;
    };
    for (const Std s : {Std{0, "/dev/null", O_RDONLY}, Std{1, "/dev/full", O_WRONLY}, Std{2, "/dev/null", O_WRONLY}}) {
        if (fcntl(s.fd, F_GETFD) != -1 || errno != EBADF) continue;
        int fd = open(s.device, s.mode);
        if (fd < 0) fd = open("/dev/null", s.mode);
        if (fd >= 0 && fd != s.fd) {
            dup2(fd, s.fd);
            close(fd);
        }
    }
}

// Everything printed must arrive: a failed write to either stream is an internal fault.
void check_streams_at_exit() {
    errno = 0;
    const bool failed = std::fflush(stdout) != 0 || std::ferror(stdout) != 0;
    if (!failed) {
        if (std::fflush(stderr) != 0 || std::ferror(stderr) != 0) _exit(kInternalFault);  // nowhere to say so
        return;
    }
    const int err = errno;
    std::string message = "Error: failed printing to stdout";
    if (err != 0) message += std::string(": ") + std::strerror(err);
    message += "\n";
    [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
    _exit(kInternalFault);
}

// An exception that escapes anywhere (also on a worker thread) is an internal fault.
[[noreturn]] void internal_fault() {
    std::string what = "unexpected termination";
    if (auto current = std::current_exception()) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& e) {
            what = e.what();
        } catch (...) {
            what = "unknown exception";
        }
    }
    std::fflush(stdout);
    const std::string message = "Error: internal fault: " + what + "\n";
    [[maybe_unused]] auto written = ::write(2, message.data(), message.size());
    _exit(kInternalFault);
}

int dispatch(const flintmoor::cli::Cli& cli) {
    using namespace flintmoor;
    return std::visit(
        [](const auto& args) -> int {
            using T = std::decay_t<decltype(args)>;
            if constexpr (std::is_same_v<T, cli::Build>) return commands::run_build_command(args);
            else if constexpr (std::is_same_v<T, cli::Comic>) return commands::run_comic_command(args);
            else if constexpr (std::is_same_v<T, cli::Validate>) return commands::run_validate_command(args);
            else if constexpr (std::is_same_v<T, cli::Repair>) return commands::run_repair_command(args);
            else if constexpr (std::is_same_v<T, cli::RewriteMetadata>) return commands::run_rewrite_metadata_command(args);
            else if constexpr (std::is_same_v<T, cli::Stardict>) return commands::run_stardict_command(args);
            else if constexpr (std::is_same_v<T, cli::Epub2>) return commands::run_epub2_command(args);
            else if constexpr (std::is_same_v<T, cli::Epub3>) return commands::run_epub3_command(args);
            else if constexpr (std::is_same_v<T, cli::Thumbnail>) return commands::run_thumbnail_command(args);
            else if constexpr (std::is_same_v<T, cli::Dump>) return commands::run_dump_command(args);
            else if constexpr (std::is_same_v<T, cli::Lookup>) return commands::run_lookup_command(args);
            else static_assert(!sizeof(T), "every subcommand needs an entry");
        },
        cli.subcommand);
}

int run(const std::vector<std::string>& args) {
    using namespace flintmoor;
    if (cli::is_legacy_form(args)) {
        const cli::Legacy legacy = cli::parse_legacy(args);
        for (unsigned i = 0; i < legacy.c2_count; ++i) std::fputs(cli::legacy_c2_note().data(), stderr);
        return commands::run_legacy_command(legacy);
    }
    auto parsed = cli::parse_command_line(args);
    if (!parsed) {
        const cli::ParseStop& stop = parsed.error();
        std::fputs(stop.text.c_str(), stop.to_stdout ? stdout : stderr);
        return stop.status;
    }
    return dispatch(*parsed);
}

}  // namespace

int main(int argc, char** argv) {
    flintmoor::memory::set_up();
    std::signal(SIGPIPE, SIG_IGN);
    reopen_closed_standard_streams();
    std::atexit(check_streams_at_exit);
    std::set_terminate(internal_fault);
    try {
        std::vector<std::string> args;
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        return run(args);
    } catch (...) {
        internal_fault();
    }
}
