#pragma once
// Points TMPDIR at a folder while it lives and puts the old value back after, so that a test can see what the
// code under test leaves in its temporary folder.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace importtest {

class TemporaryFolder {
public:
    explicit TemporaryFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
        if (const char* old = std::getenv("TMPDIR")) previous_ = old;
        std::filesystem::create_directories(folder_);
        setenv("TMPDIR", folder_.c_str(), 1);
    }
    ~TemporaryFolder() {
        if (previous_)
            setenv("TMPDIR", previous_->c_str(), 1);
        else
            unsetenv("TMPDIR");
    }
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;

    const std::filesystem::path& path() const { return folder_; }
    // The names of its entries that start with the prefix.
    std::vector<std::string> leftovers(std::string_view prefix) const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ec))
            if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path().filename().string());
        return found;
    }

private:
    std::filesystem::path folder_;
    std::optional<std::string> previous_;
};

}  // namespace importtest
