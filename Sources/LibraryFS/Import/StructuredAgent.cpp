/*
 * Gives an AgentFailure its wording for people: three kinds have a fixed sentence and ignore the
 * message field, while failed and system show the message they carry.
 */
#include "LibraryFS/Import/StructuredAgent.hpp"

namespace tomery::libraryfs {

std::string AgentFailure::description() const {
    switch (kind) {
        case Kind::notInstalled:
            return "Claude Code isn’t installed, so there’s nothing to ask. Install it and sign in, then try again.";
        case Kind::timedOut: return "Claude took too long to answer";
        case Kind::cancelled: return "Cancelled";
        case Kind::failed:
        case Kind::system: return message;
    }
    return message;
}

}  // namespace tomery::libraryfs
