#pragma once
// An immutable snapshot of the "settings" table, from which every setting is read with its default applied.
#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Catalog/Settings/Setting.hpp"
#include "Catalog/Settings/SettingKey.hpp"
#include "Catalog/Settings/StagedSettingKey.hpp"

namespace tomery::catalog {

class LibrarySettings {
public:
    using Texts = std::unordered_map<std::string, std::string>;

    static constexpr std::array<std::int64_t, 4> fileNameLimitChoices{0, 150, 100, 64};
    static constexpr std::array<std::int64_t, 3> backupKeepChoices{7, 14, 30};
    static constexpr std::string_view defaultFolderStructure = "{author}/{series}/{index} - {title}";

    // An empty snapshot: every setting reads its default.
    LibrarySettings();
    explicit LibrarySettings(const std::vector<Setting>& rows);
    explicit LibrarySettings(Texts texts);

    // Row key to text; on a repeated key the later row wins.
    static Texts textsFromRows(const std::vector<Setting>& rows);

    const Texts& texts() const { return *texts_; }

    std::optional<std::string_view> text(std::string_view key) const;

    template <SettingValue T>
    T value(const SettingKey<T>& key) const {
        return key.value(text(key.name));
    }

    // The staged value when one is waiting (a refused pending text reads as the default), else the applied one.
    template <SettingValue T>
    T pendingValue(const StagedSettingKey<T>& key) const {
        if (auto pending = text(key.pendingName())) return key.applied.value(pending);
        return value(key.applied);
    }

    bool hasPendingChanges() const;

    // The library folder: the "libraryLocation" setting as it reads (the default folder when the row is
    // missing, empty or refused).
    std::filesystem::path libraryFolder() const;

    bool operator==(const LibrarySettings& other) const {
        return texts_ == other.texts_ || *texts_ == *other.texts_;
    }

private:
    std::shared_ptr<const Texts> texts_;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::LibrarySettings> {
    std::size_t operator()(const tomery::catalog::LibrarySettings& settings) const noexcept;
};
