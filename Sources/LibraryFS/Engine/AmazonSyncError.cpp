/*
 * Turns a sync error into its message, chosen by kind alone, with the status or detail added only
 * for the two kinds that use them.
 */
#include "LibraryFS/Engine/AmazonSyncError.hpp"

namespace tomery::libraryfs {

std::string AmazonSyncError::description() const {
    switch (kind) {
        case Kind::unavailable: return "Amazon didn’t answer (HTTP " + std::to_string(status) + ")";
        case Kind::unreadable: return "Amazon sent something Tomery can’t read: " + detail;
        case Kind::notSignedIn:
            return "Not signed in to Amazon. Sign in from Settings › Devices › Reading from Amazon";
        case Kind::expired: return "Amazon ended the session. Sign in again to keep syncing";
        case Kind::progressRefused: return "Amazon didn’t give progress for this account";
        case Kind::robotCheck:
            return "Amazon showed a robot check instead of your library. Tomery will try again later";
        case Kind::noReader: return "This launch can’t reach Amazon";
    }
    // Reached only if `kind` holds a value outside the enumerators, as each of them returns above.
    return {};
}

}  // namespace tomery::libraryfs
