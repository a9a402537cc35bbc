/*
 * Converts a backup record to and from one line of setting text, using the number codecs for both
 * halves.
 */
#include "Catalog/Settings/BackupRecord.hpp"

#include <vector>

namespace tomery::catalog {

std::string BackupRecord::settingText() const {
    return SettingCodec<double>::settingText(madeAt) + " " + SettingCodec<std::int64_t>::settingText(size);
}

std::optional<BackupRecord> BackupRecord::parse(std::string_view text) {
    std::vector<std::string_view> pieces;
    while (!text.empty()) {
        const auto blank = text.find(' ');
        const auto piece = text.substr(0, blank);
        if (!piece.empty()) pieces.push_back(piece);
        // Has to come before the prefix is removed: npos + 1 wraps to 0, so the last piece would
        // be read again and "5.0 10" rejected for having too many pieces.
        if (blank == std::string_view::npos) break;
        text.remove_prefix(blank + 1);
        if (pieces.size() > 2) return std::nullopt;
    }
    if (pieces.size() != 2) return std::nullopt;
    auto madeAt = SettingCodec<double>::fromSettingText(pieces[0]);
    auto size = SettingCodec<std::int64_t>::fromSettingText(pieces[1]);
    if (!madeAt || !size) return std::nullopt;
    return BackupRecord{*madeAt, *size};
}

}  // namespace tomery::catalog
