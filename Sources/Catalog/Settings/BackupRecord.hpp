#pragma once
// The newest catalog backup: its modification time and size, kept as the setting "latestBackup".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Catalog/Settings/SettingValue.hpp"

namespace tomery::catalog {

struct BackupRecord {
    double madeAt = 0;       // seconds since 1970; 0 when no backup is recorded
    std::int64_t size = 0;   // bytes

    bool isRecorded() const { return madeAt > 0; }
    bool operator==(const BackupRecord&) const = default;

    // "<madeAt> <size>", e.g. "0.0 0".
    std::string settingText() const;
    // Two pieces separated by blanks: a real number and an integer; else nothing.
    static std::optional<BackupRecord> parse(std::string_view text);
};

template <>
struct SettingCodec<BackupRecord> {
    static std::string settingText(const BackupRecord& value) { return value.settingText(); }
    static std::optional<BackupRecord> fromSettingText(std::string_view text) { return BackupRecord::parse(text); }
};

}  // namespace tomery::catalog
