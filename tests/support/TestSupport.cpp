/*
 * Gives tests scratch folders, whole-file reads and writes, child processes, and readings of this
 * process's memory and threads. TempDir's constructor, readFile and writeFile throw on failure,
 * while the two process runners report it in their return value. Both runners redirect a child's
 * output and wait for it to end before returning. threadsSettle polls threadCount, which warms up
 * once per process and then counts through listedThreads.
 */
#include "TestSupport.hpp"
#include "ThreadsSettle.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace testsupport {

namespace fs = std::filesystem;

TempDir::TempDir() {
    std::string pattern = (fs::temp_directory_path() / "tomery-test-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so pattern holds the real folder name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Each filesystem call takes an error code because an exception leaving a destructor would end
    // the test program.
    std::error_code ec;
    // Tests may leave read-only folders behind; make them writable so removal succeeds.
    for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        // The iterator enters a folder on the following increment, so the permissions must be
        // added first. Links are passed over because the change would follow them to a target
        // outside this folder.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// Gives an empty path when there is no fixtures folder; whether the named file exists isn't
// checked.
static fs::path sample(std::string_view folder, std::string_view name) {
    fs::path dir = fixturesDir();
    if (dir.empty()) return {};
    return dir / folder / name;
}

fs::path sampleBook(std::string_view name) { return sample("books", name); }
fs::path sampleKindleFile(std::string_view name) { return sample("kindle", name); }

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.string());
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeFile(const fs::path& path, std::string_view bytes) {
    // A bare file name has no parent, and creating an empty path would fail.
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The list must name at least the program, since argv[0] is what gets launched. A child that exits
// with 3 gives 3; one ended by a signal gives -1, as does a failed launch.
int runQuietly(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int launched = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (launched != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::string> outputOf(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipeEnds[2];
    if (pipe(pipeEnds) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int launched = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must go before the reading starts, or read would never
    // report the end. Reading to that end comes before waitpid because a child blocked on a full
    // pipe couldn't exit.
    close(pipeEnds[1]);
    std::string output;
    if (launched == 0) {
        char buffer[4096];
        for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) != 0;) {
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(pipeEnds[0]);
    if (launched != 0) return std::nullopt;
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return output;
}

namespace {

int listedThreads() {
    std::error_code error;
    int count = 0;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error))
        ++count;
    return count;
}

}  // namespace

std::size_t residentBytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    // The kernel gives the figure in kB and stoull stops at the unit: "VmRSS: 5120 kB" becomes
    // 5120 * 1024 = 5242880.
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

int threadCount() {
    // A sanitizer runtime starts a thread of its own with the process's first thread: start one before counting.
    // The joined thread can stay listed for a moment, so the first count waits for it to go.
    static const bool warmed = [] {
        const int before = listedThreads();
        std::thread([] {}).join();
        // The wait is bounded at 100 rounds of 2 ms because a sanitizer's own thread stays,
        // keeping the count above before.
        for (int i = 0; i < 100 && listedThreads() > before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return true;
    }();
    (void)warmed;
    return listedThreads();
}

bool threadsSettle(int limit, std::chrono::milliseconds within) {
    const auto end = std::chrono::steady_clock::now() + within;
    // Counting comes before the deadline check, so even a zero wait gets one look.
    while (threadCount() > limit) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace testsupport
