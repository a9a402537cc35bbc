#pragma once
// A small RAM disk for tests of full disks, and bytes that fill it as they say.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstddef>
#include <filesystem>
#include <string>

namespace testsupport {

// A tmpfs of `size` ("600k", "2m") mounted at `folder` for as long as it lives. Mounting needs root (the CI runs
// as root); `mounted` says whether it worked, and a test without it skips.
struct SmallDisk {
    std::filesystem::path folder;
    bool mounted = false;

    SmallDisk(std::filesystem::path at, const std::string& size) : folder(std::move(at)) {
        std::filesystem::create_directories(folder);
        mounted = ::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) == 0;
    }
    ~SmallDisk() {
        if (mounted) ::umount2(folder.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    // Fills what is left with one file, "filler".
    void fill() const {
        const int fd = ::open((folder / "filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        const std::string block(4096, 'x');
        while (::write(fd, block.data(), block.size()) > 0) {}
        ::close(fd);
    }
    // Makes the room fill() took free again.
    void makeRoom() const {
        std::error_code ignored;
        std::filesystem::remove(folder / "filler", ignored);
    }
};

// Bytes that don't compress, so that a book's size on the disk is what it says.
inline std::string noise(std::size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    unsigned state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>('!' + (state >> 16) % 90);
    }
    return bytes;
}

}  // namespace testsupport
