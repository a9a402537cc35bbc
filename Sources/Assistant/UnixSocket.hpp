#pragma once
// The small pieces of Unix-domain stream sockets that the socket host and the bridge share: the socket file's
// name and path limit, the address of a path, and the user at the other end of a connection.
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace tomery::assistant::unixsocket {

// The file name in the data directory.
inline constexpr const char* fileName = "mcp.sock";
// The longest path served or connected to, in UTF-8 bytes without the terminating zero.
inline constexpr std::size_t maxPathBytes = 103;

std::filesystem::path socketPath(const std::filesystem::path& dataDirectory);
// Unix family, the path's bytes and a zero, the rest zero; passed with sizeof(sockaddr_un). The path must fit.
sockaddr_un address(const std::string& path);
// The effective user of the process at the other end of a connected socket, as it was when it connected.
std::optional<uid_t> peerUser(int fd);

}  // namespace tomery::assistant::unixsocket
