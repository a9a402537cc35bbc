/*
 * Collects the file actions and attributes for one posix_spawn call and then makes it. The
 * constructor sets the defaults and the other methods add to them. File actions run in the child
 * in the order they were added, so a later redirection of a descriptor replaces an earlier one,
 * and all of them have to be added before the first spawn.
 */
#include "Metadata/ChildSpawn.hpp"

#include <fcntl.h>
#include <signal.h>

namespace tomery::metadata {

ChildSpawn::ChildSpawn() {
    posix_spawn_file_actions_init(&actions_);
    posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_init(&attributes_);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    // A spawned program inherits blocked and ignored signals, so without these two settings it
    // could miss a termination signal that this process blocks or ignores.
    posix_spawnattr_setsigmask(&attributes_, &none);
    posix_spawnattr_setsigdefault(&attributes_, &all);
    posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

ChildSpawn::~ChildSpawn() {
    posix_spawn_file_actions_destroy(&actions_);
    posix_spawnattr_destroy(&attributes_);
}

void ChildSpawn::sendOutputTo(int descriptor) {
    if (descriptor < 0) {
        posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0);
        // Follows the open of descriptor 1, since it copies what that descriptor refers to at this
        // point.
        posix_spawn_file_actions_adddup2(&actions_, 1, 2);
        return;
    }
    posix_spawn_file_actions_adddup2(&actions_, descriptor, 1);
    posix_spawn_file_actions_adddup2(&actions_, descriptor, 2);
}

void ChildSpawn::runIn(const std::filesystem::path& folder) {
    posix_spawn_file_actions_addchdir_np(&actions_, folder.c_str());
}

void ChildSpawn::readInputFrom(const std::filesystem::path& file) {
    posix_spawn_file_actions_addopen(&actions_, 0, file.c_str(), O_RDONLY, 0);
}

void ChildSpawn::writeOutputTo(const std::filesystem::path& file) {
    // There is no O_CREAT, so the file must already exist; otherwise this action fails in the
    // child.
    posix_spawn_file_actions_addopen(&actions_, 1, file.c_str(), O_WRONLY | O_TRUNC, 0);
    posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0);
}

void ChildSpawn::ownGroup() {
    short flags = 0;
    // Setting flags replaces the whole set, so the current ones are read first; otherwise the
    // signal settings of the constructor would be lost.
    posix_spawnattr_getflags(&attributes_, &flags);
    // Group 0 means a new group whose id is the child's own process id.
    posix_spawnattr_setpgroup(&attributes_, 0);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETPGROUP));
}

void ChildSpawn::ownSession() {
    short flags = 0;
    posix_spawnattr_getflags(&attributes_, &flags);
    posix_spawnattr_setflags(&attributes_, static_cast<short>(flags | POSIX_SPAWN_SETSID));
}

int ChildSpawn::spawn(const std::string& program, const std::vector<std::string>& arguments,
                      char* const* environment, pid_t& child) {
    // Added as late as possible: placed earlier, it would close the descriptor that sendOutputTo
    // still has to copy. The flag keeps a second spawn from adding it again.
    if (!closedFrom_) posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    closedFrom_ = true;
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    return posix_spawn(&child, program.c_str(), &actions_, &attributes_, argv.data(), environment);
}

}  // namespace tomery::metadata
