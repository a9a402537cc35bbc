#pragma once
// A keyring in memory that can be told to refuse writes, for the tests of the stores that keep secrets in it.
#include "Platform/Keyring.hpp"

#include <map>
#include <string>
#include <utility>

namespace apptest {

class FakeKeyring final : public tomery::platform::Keyring {
public:
    std::map<std::pair<std::string, std::string>, std::string> items;
    int refuse = 0;  // the error code writes answer; 0 writes
    int removals = 0;

    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        const auto found = items.find({service, account});
        if (found == items.end()) return std::nullopt;
        return found->second;
    }
    int write(const std::string& service, const std::string& account, const std::string& bytes) override {
        if (refuse) return refuse;
        items[{service, account}] = bytes;
        return 0;
    }
    void remove(const std::string& service, const std::string& account) override {
        ++removals;
        items.erase({service, account});
    }
};

}  // namespace apptest
