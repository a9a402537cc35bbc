#pragma once
// The Amazon set-ups a launch chooses from: the live one (the session in the desktop keyring, the chosen store's
// web reader, a first look 600 s after the library opens) and the test launch's (a reader only for a server on
// this machine, no schedule).
#include "LibraryFS/Engine/AmazonSetup.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tomery::readingsync {

struct AmazonSetups {
    static constexpr std::chrono::seconds firstLookAfter{600};

    static libraryfs::AmazonSetup live(std::shared_ptr<libraryfs::AmazonCredentialStore> credentials);
    // `server` is the reader's address for every store ("http://127.0.0.1:PORT/"); none, or one not on this
    // machine, gives no reader.
    static libraryfs::AmazonSetup fixture(std::shared_ptr<libraryfs::AmazonCredentialStore> credentials,
                                          std::optional<std::string> server);
};

}  // namespace tomery::readingsync
