#pragma once
// SMTP passwords kept in memory for the life of the value: the keyring of launches that must not reach the
// person's own (tests, harness runs). Thread-safe.
#include "SendToKindle/MailPasswords.hpp"

#include <map>
#include <mutex>

namespace tomery::sendtokindle {

class MemoryMailPasswords final : public MailPasswords {
public:
    std::expected<std::optional<std::string>, std::string> password(const std::string& key) override {
        std::lock_guard lock(mutex_);
        const auto found = passwords_.find(key);
        if (found == passwords_.end()) return std::optional<std::string>{};
        return std::optional<std::string>{found->second};
    }
    std::expected<void, std::string> setPassword(const std::string& key, const std::string& password) override {
        std::lock_guard lock(mutex_);
        passwords_[key] = password;
        return {};
    }
    std::expected<void, std::string> removePassword(const std::string& key) override {
        std::lock_guard lock(mutex_);
        passwords_.erase(key);
        return {};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::string> passwords_;
};

}  // namespace tomery::sendtokindle
