#pragma once
// Small helpers shared by every test executable.
#include "BuildPaths.hpp"

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

// A fresh private folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A sample book by file name; the test is skipped when the samples are missing.
std::filesystem::path sampleBook(std::string_view name);
std::filesystem::path sampleKindleFile(std::string_view name);

std::string readFile(const std::filesystem::path& path);
void writeFile(const std::filesystem::path& path, std::string_view bytes);

// Runs a program found on PATH with its arguments, output silenced; its exit status, or -1.
int runQuietly(const std::vector<std::string>& arguments);
// Runs a program found on PATH with its arguments; what it wrote to standard output when it exited with 0, else none.
std::optional<std::string> outputOf(const std::vector<std::string>& arguments);

// Whether this build runs under a sanitizer (the asan and tsan presets), whose shadow memory and quarantine leave
// bounds on a process's memory meaningless.
inline constexpr bool underSanitizer =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The threads of this process now (the entries of /proc/self/task).
int threadCount();

// The bytes of this process resident in memory now (VmRSS of /proc/self/status).
std::size_t residentBytes();

}  // namespace testsupport

// Skips the current test, which bounds memory, in a sanitizer's build.
#define TOMERY_SKIP_MEMORY_BOUNDS_UNDER_SANITIZER()                                                       \
    do {                                                                                                  \
        if (::testsupport::underSanitizer) GTEST_SKIP() << "memory bounds do not hold under a sanitizer"; \
    } while (0)

// Skips the current test when the sample files are not present.
#define TOMERY_REQUIRE_FIXTURES()                                                   \
    do {                                                                            \
        if (::testsupport::fixturesDir().empty()) GTEST_SKIP() << "no sample files"; \
    } while (0)
