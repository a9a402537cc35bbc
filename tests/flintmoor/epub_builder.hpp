/*
 * Builds EPUB archives from in-memory entry lists, gives a test a private temporary folder and
 * environment, and runs a program while capturing its output. The XML helpers return strings that
 * minimal_book assembles into ZipEntry records; a test may edit that list by position before
 * write_zip stores it on disk. ScopedTmpDir and ScopedEnv change the environment of the whole
 * process and restore it on destruction, so nested objects must end in reverse order of creation.
 * run_program can instead set TMPDIR for the child alone.
 */
#pragma once
// Writes small EPUB (ZIP) files for converter tests.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <TestSupport.hpp>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace flintmoor_test {

// Points TMPDIR at a private folder for the object's lifetime, so leftovers can be counted.
class ScopedTmpDir {
public:
    // dir_ lies inside tmp_, so files a test writes directly in work() do not add to entries().
    // tmp_ must stay declared before dir_, because members are initialised in declaration order.
    ScopedTmpDir() : dir_(tmp_.path() / "tmp") {
        std::filesystem::create_directories(dir_);
        // The old value is copied before setenv runs, as the pointer from getenv may not stay
        // valid after it. An unset variable leaves old_ empty, and the destructor then unsets it
        // again.
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        setenv("TMPDIR", dir_.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (old_) setenv("TMPDIR", old_->c_str(), 1);
        else unsetenv("TMPDIR");
    }
    ScopedTmpDir(const ScopedTmpDir&) = delete;
    ScopedTmpDir& operator=(const ScopedTmpDir&) = delete;
    // Entries now in the temporary folder.
    std::size_t entries() const {
        // Counts direct children, so a folder full of files adds one.
        std::size_t n = 0;
        for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir_)) ++n;
        return n;
    }
    // A private working folder beside it.
    const std::filesystem::path& work() const { return tmp_.path(); }

private:
    testsupport::TempDir tmp_;
    std::filesystem::path dir_;
    std::optional<std::string> old_;
};

// `piece` written `times` times.
inline std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// Sets an environment variable for the object's lifetime.
class ScopedEnv {
public:
    // Keeps the name pointer and not a copy, so the name must outlive the object, as a string
    // literal does.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value, 1);
    }
    ~ScopedEnv() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

struct ZipEntry {
    std::string name;
    std::string data;
    bool symlink = false;  // stored with Unix symbolic-link attributes
    int method = -1;       // ZIP_CM_STORE or ZIP_CM_DEFLATE; -1: the writer's own choice
};

inline void write_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
    int err = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!za) throw std::runtime_error("zip_open failed");
    for (const auto& e : entries) {
        // The final 0 tells libzip not to free the buffer. It reads the bytes as late as
        // zip_close, so `entries` must stay alive and unchanged until then.
        zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        auto idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8);
        // The archive owns the source once the add succeeds; after a failed add it still belongs
        // to the caller and is freed here before the archive is discarded.
        if (idx < 0) {
            zip_source_free(src);
            zip_discard(za);
            throw std::runtime_error("zip_file_add failed for " + e.name);
        }
        if (e.method >= 0) zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), e.method, 0);
        // Unix mode bits sit in the upper 16 bits of the external attributes: octal 0120777 is
        // 0xA1FF, which becomes 0xA1FF0000. The entry's data is then the link target.
        if (e.symlink)
            zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0120777) << 16);
    }
    if (zip_close(za) != 0) throw std::runtime_error("zip_close failed");
}

inline std::string container_xml(const std::string& opf_path) {
    return "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
           "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"" +
           opf_path + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>\n";
}

// A package document with the given metadata block, manifest items and spine itemrefs.
inline std::string opf_xml(const std::string& metadata, const std::string& manifest, const std::string& spine,
                           const std::string& spine_attrs = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"uid\">\n"
           "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">" +
           metadata + "</metadata>\n<manifest>" + manifest + "</manifest>\n<spine" + spine_attrs + ">" + spine +
           "</spine>\n</package>\n";
}

inline std::string xhtml(const std::string& body, const std::string& head = "") {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>" +
           head + "</head><body>" + body + "</body></html>\n";
}

// A minimal valid book: OEBPS/content.opf with one chapter.
inline std::vector<ZipEntry> minimal_book(const std::string& title = "Small Book", const std::string& extra_meta = "") {
    // Tests edit this list by index, so the order matters: 0 mimetype, 1 container, 2 package
    // document, 3 chapter.
    return {
        {"mimetype", "application/epub+zip"},
        {"META-INF/container.xml", container_xml("OEBPS/content.opf")},
        {"OEBPS/content.opf",
         opf_xml("<dc:identifier id=\"uid\">urn:uuid:12345678-1234-1234-1234-1234567890ab</dc:identifier>"
                 "<dc:title>" + title + "</dc:title><dc:creator>A. Writer</dc:creator><dc:language>en</dc:language>" +
                     extra_meta,
                 "<item id=\"c1\" href=\"c1.xhtml\" media-type=\"application/xhtml+xml\"/>",
                 "<itemref idref=\"c1\"/>")},
        {"OEBPS/c1.xhtml", xhtml("<h1>One</h1><p>Text.</p>")},
    };
}

struct ProgramRun {
    int status = -1;  // -1 when the program did not exit (a signal ended it)
    std::string out;
    std::string err;
    long peak_kb = 0;  // the program's peak resident memory
};

// Runs a program with `args` (args[0] is the program), standard output and error captured in `work`; `tmpdir`,
// when given, becomes the child's TMPDIR.
inline ProgramRun run_program(const std::vector<std::string>& args, const std::filesystem::path& work,
                              const std::optional<std::filesystem::path>& tmpdir = std::nullopt) {
    const auto out_file = work / ".program-out";
    const auto err_file = work / ".program-err";
    std::vector<std::string> argv_store = args;
    std::vector<char*> argv;
    // Pointers are taken once argv_store is complete, since growing a vector of strings could move
    // their characters. The same holds for env_store below.
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    // An inherited TMPDIR is dropped when a new one is given, so the child never sees two.
    for (char** e = environ; *e; ++e)
        if (!tmpdir || !std::string_view(*e).starts_with("TMPDIR=")) env_store.emplace_back(*e);
    if (tmpdir) env_store.push_back("TMPDIR=" + tmpdir->string());
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files and not pipes, so a program that prints a lot cannot block on a full
    // pipe. The names are fixed, so two runs at once need different `work` folders.
    posix_spawn_file_actions_addopen(&actions, 1, out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    ProgramRun run;
    // posix_spawn does not search PATH, so args[0] must be a usable path. If the start fails,
    // status stays -1, as it does after a signal.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // wait4 reports the usage of this child, so earlier runs do not affect the peak; Linux
        // gives it in kilobytes.
        run.peak_kb = usage.ru_maxrss;
    }
    posix_spawn_file_actions_destroy(&actions);
    run.out = testsupport::readFile(out_file);
    run.err = testsupport::readFile(err_file);
    std::filesystem::remove(out_file);
    std::filesystem::remove(err_file);
    return run;
}

}  // namespace flintmoor_test
