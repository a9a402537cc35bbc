/*
 * Starts a program directly from an argument list, waits for it and gathers its exit status and
 * output, and reads a ZIP archive into memory so that tests can inspect it. A program's output
 * goes through files in a temporary directory that lasts until run_program returns. Archive
 * entries are copied out before the archive is closed, so the results stand on their own.
 */
#pragma once
// Running a program (no shell) and reading ZIP archives, for the repair, EPUB output and StarDict tests.
#include <zip.h>

#include <TestSupport.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace epubout_test {

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs `program` with `args`; standard input is /dev/null, both output streams are collected.
inline Outcome run_program(const std::string& program, const std::vector<std::string>& args,
                           const std::vector<std::string>& extra_env = {}) {
    testsupport::TempDir tmp;
    const std::string out_path = (tmp / "out").string();
    const std::string err_path = (tmp / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Plain files take the output, not pipes, so a child that writes a lot to both streams cannot
    // block while the parent sits in waitpid.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_storage{program};
    argv_storage.insert(argv_storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_storage is complete, since a later insertion could move
    // the strings and leave them dangling.
    for (auto& a : argv_storage) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_storage;
    for (char** e = environ; *e; ++e) env_storage.emplace_back(*e);
    env_storage.insert(env_storage.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env_storage) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    Outcome o;
    // A failed start returns the untouched Outcome: status -1 and both streams empty.
    if (posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return o;
    }
    posix_spawn_file_actions_destroy(&actions);
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    // A child ended by a signal also gives -1, so a crash cannot pass for an exit code.
    o.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    o.out = testsupport::readFile(out_path);
    o.err = testsupport::readFile(err_path);
    return o;
}

inline Outcome run_flintmoor(const std::vector<std::string>& args) {
    return run_program(testsupport::builtProgram("flintmoor"), args);
}

struct ArchiveEntry {
    std::string name;
    std::string data;
    bool stored = false;
    std::uint16_t dos_date = 0;
    std::uint16_t dos_time = 0;
};

// Every entry of a ZIP file, in central-directory order.
inline std::vector<ArchiveEntry> read_zip(const std::filesystem::path& path) {
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
    if (!za) throw std::runtime_error("cannot open " + path.string());
    std::vector<ArchiveEntry> out;
    const auto n = zip_get_num_entries(za, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
        zip_stat_t st;
        zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
        ArchiveEntry e;
        e.name = st.name;
        e.stored = st.comp_method == ZIP_CM_STORE;
        // DOS date/time as the archive stores them.
        zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
        // An entry that cannot be opened is still listed, with empty data.
        if (f) {
            std::string data(static_cast<std::size_t>(st.size), '\0');
            if (st.size > 0) zip_fread(f, data.data(), st.size);
            zip_fclose(f);
            e.data = std::move(data);
        }
        struct tm tm {};
        localtime_r(&st.mtime, &tm);
        // Years count from 1980: 2024-03-05 has tm_year 124, giving 44 << 9 | 3 << 5 | 5 = 0x5865.
        e.dos_date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
        // Seconds are halved to fit five bits, so 31 is kept as 15.
        e.dos_time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

// Returns the first match, or null. The pointer refers into the caller's vector and is valid only
// while that stays unchanged.
inline const ArchiveEntry* find_entry(const std::vector<ArchiveEntry>& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.name == name) return &e;
    return nullptr;
}

}  // namespace epubout_test
