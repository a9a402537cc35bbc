#pragma once
// Where the build tree keeps what tests and benchmarks run and read. The paths are read at run time from the build
// tree's list (tests/build-paths, found above the running program, or named by $TOMERY_BUILD_PATHS), so no compiled
// program names a folder and a clone elsewhere reuses the compiler cache.
#include <filesystem>
#include <string_view>

namespace testsupport {

// The sample files folder (holding books/ and kindle/): $TOMERY_FIXTURES, else the build's; empty when it isn't on
// this machine.
std::filesystem::path fixturesDir();
// The project's source and build folders.
std::filesystem::path sourceDir();
std::filesystem::path buildDir();
// Where the build put a program, by its target name ("flintmoor", "tomery", "tomery-mcp", …). Throws when the list
// has no such entry.
const char* builtProgram(std::string_view name);

}  // namespace testsupport
