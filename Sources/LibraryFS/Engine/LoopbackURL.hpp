#pragma once
#include <string_view>

namespace tomery::libraryfs {

// Whether the address is an "http" or "https" address on this machine: its host, lower-cased, is "127.0.0.1",
// "localhost", "::1" or "[::1]". Test-server addresses from launch options are accepted only when this holds.
bool isLoopbackURL(std::string_view url);

}  // namespace tomery::libraryfs
