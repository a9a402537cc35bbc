/*
 * Reads a list of name=path lines on first use and keeps it until the program ends. Lookups by
 * name share that one map and throw for a name it lacks. The fixtures and build folders can also
 * come from environment variables, which are consulted before the list.
 */
#include "BuildPaths.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The entries of the build's list of paths (name=path lines), read once.
const std::map<std::string, std::string, std::less<>>& buildPaths() {
    static const auto entries = [] {
        fs::path list;
        if (const char* env = std::getenv("TOMERY_BUILD_PATHS"); env && *env) list = env;
        std::error_code ec;
        // Climbs from the program's own folder and stops at the nearest list. The root is its own
        // parent, so the break below is what ends a search without a match.
        for (auto folder = fs::read_symlink("/proc/self/exe", ec).parent_path(); list.empty() && !ec;
             folder = folder.parent_path()) {
            if (fs::exists(folder / "tests" / "build-paths", ec)) list = folder / "tests" / "build-paths";
            if (folder == folder.root_path() || folder.empty()) break;
        }
        std::map<std::string, std::string, std::less<>> found;
        std::ifstream in(list);
        for (std::string line; std::getline(in, line);)
            if (const auto equals = line.find('='); equals != std::string::npos)
                found.emplace(line.substr(0, equals), line.substr(equals + 1));
        return found;
    }();
    return entries;
}

const std::string& buildPath(std::string_view name) {
    const auto& entries = buildPaths();
    const auto it = entries.find(name);
    if (it == entries.end())
        throw std::runtime_error("the build's list of paths (tests/build-paths) has no " + std::string(name));
    return it->second;
}

}  // namespace

// The pointer stays valid because the map is static and isn't changed after loading.
const char* builtProgram(std::string_view name) { return buildPath(name).c_str(); }

fs::path fixturesDir() {
    // A folder named by the variable is returned unchecked, while the list's must contain books/.
    if (const char* env = std::getenv("TOMERY_FIXTURES"); env && *env) return env;
    fs::path dir = buildPath("fixtures");
    std::error_code ec;
    if (!dir.empty() && fs::exists(dir / "books", ec)) return dir;
    return {};
}

fs::path sourceDir() { return buildPath("source"); }
fs::path buildDir() {
    if (const char* env = std::getenv("TOMERY_BUILD_DIR"); env && *env) return env;
    return buildPath("build");
}

}  // namespace testsupport
