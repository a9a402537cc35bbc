/*
 * Builds the socket's path and address, and asks the kernel which user holds the other end of a
 * connection.
 */
#include "UnixSocket.hpp"

#include <algorithm>
#include <cstring>

namespace tomery::assistant::unixsocket {

std::filesystem::path socketPath(const std::filesystem::path& dataDirectory) { return dataDirectory / fileName; }

sockaddr_un address(const std::string& path) {
    sockaddr_un result{};
    result.sun_family = AF_UNIX;
    // The last byte of the zeroed field stays the terminator; a longer path is cut without an
    // error.
    std::memcpy(result.sun_path, path.data(), std::min(path.size(), sizeof result.sun_path - 1));
    return result;
}

std::optional<uid_t> peerUser(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof peer) return std::nullopt;
    return peer.uid;
}

}  // namespace tomery::assistant::unixsocket
