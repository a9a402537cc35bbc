#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace tomery::catalog {

// The state of the saved Amazon sign-in, stored in "amazonSync"."session" as its integer.
enum class AmazonSession : std::int64_t { signedOut = 0, signedIn = 1, expired = 2 };

inline std::optional<AmazonSession> amazonSessionFromCode(std::int64_t code) {
    if (code < 0 || code > 2) return std::nullopt;
    return static_cast<AmazonSession>(code);
}

// The short text shown for the state: "signed out", "signed in", "expired".
inline std::string_view label(AmazonSession session) {
    switch (session) {
        case AmazonSession::signedIn: return "signed in";
        case AmazonSession::expired: return "expired";
        case AmazonSession::signedOut: break;
    }
    return "signed out";
}

}  // namespace tomery::catalog
