/*
 * Decides from the text of an address alone, with no name lookup, whether it points at this
 * machine. It peels off the scheme, then user info and port, and compares what is left with a
 * fixed list of hosts.
 */
#include "LibraryFS/Engine/LoopbackURL.hpp"

#include <array>
#include <string>

namespace tomery::libraryfs {

bool isLoopbackURL(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos) return false;
    const auto scheme = url.substr(0, colon);
    if (scheme != "http" && scheme != "https") return false;
    auto rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return false;
    rest.remove_prefix(2);
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host;
    // An IPv6 host holds colons itself, so it is cut at its bracket and not at the first ':'.
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return false;
        host = authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    if (host.empty()) return false;
    std::string lowered(host);
    for (auto& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 4> loopback = {"127.0.0.1", "localhost", "::1", "[::1]"};
    for (const auto name : loopback)
        if (lowered == name) return true;
    return false;
}

}  // namespace tomery::libraryfs
