#pragma once
// The posix_spawn set-up of every program the app side runs: standard input from /dev/null, no descriptor of ours
// beyond the standard three, an empty signal mask and default signal dispositions in the child (whatever this
// process blocks or ignores). Callers add their own output redirections and working folder, then spawn.
#include <spawn.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tomery::metadata {

class ChildSpawn {
public:
    ChildSpawn();
    ~ChildSpawn();
    ChildSpawn(const ChildSpawn&) = delete;
    ChildSpawn& operator=(const ChildSpawn&) = delete;

    // Standard output and error: into `descriptor`, or /dev/null when it is negative.
    void sendOutputTo(int descriptor);
    void runIn(const std::filesystem::path& folder);
    // Standard input from the file, standard output into it (emptied first) with standard error to /dev/null.
    void readInputFrom(const std::filesystem::path& file);
    void writeOutputTo(const std::filesystem::path& file);
    // The child leads a process group of its own, so that it can be ended with everything it started.
    void ownGroup();
    // The child leads a session of its own, apart from this process's terminal and its signals.
    void ownSession();

    // Starts `program` with the arguments after it (argv[0] is the program) and the environment: 0 with the child's
    // id in `child`, or the error number of a launch that failed.
    int spawn(const std::string& program, const std::vector<std::string>& arguments, char* const* environment,
              pid_t& child);

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attributes_;
    bool closedFrom_ = false;
};

}  // namespace tomery::metadata
