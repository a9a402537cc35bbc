#pragma once
// The keyring calls of the stores that keep secrets in the desktop keyring (the Secret Service, through
// QtKeychain): one item per service and account. Tests give their own.
#include <memory>
#include <optional>
#include <string>

namespace tomery::platform {

class Keyring {
public:
    virtual ~Keyring() = default;
    // The item's bytes; none when it is missing or can't be read.
    virtual std::optional<std::string> read(const std::string& service, const std::string& account) = 0;
    // Writes the item in place; 0 when written, else the keyring's error code.
    virtual int write(const std::string& service, const std::string& account, const std::string& bytes) = 0;
    virtual void remove(const std::string& service, const std::string& account) = 0;

    // The desktop keyring. Each call waits for the keyring in an event loop of its own (see `runKeyringJob`), so
    // make it off the GUI thread; never a plain-text fallback.
    static std::shared_ptr<Keyring> desktop();
};

}  // namespace tomery::platform
