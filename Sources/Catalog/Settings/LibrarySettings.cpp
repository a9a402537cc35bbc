/*
 * Keeps the text of each setting in one constant map, shared by the copies of a snapshot and
 * looked up by row key. Typed reads pass the text found here through a key, which decodes it and
 * applies its rule, so a missing row becomes the default. Since the map is not changed after
 * construction, equality can stop at the pointer when two snapshots share it.
 */
#include "Catalog/Settings/LibrarySettings.hpp"

#include "Catalog/Settings/SettingKeys.hpp"

namespace tomery::catalog {

LibrarySettings::LibrarySettings() : texts_(std::make_shared<const Texts>()) {}

LibrarySettings::LibrarySettings(const std::vector<Setting>& rows)
    : texts_(std::make_shared<const Texts>(textsFromRows(rows))) {}

LibrarySettings::LibrarySettings(Texts texts) : texts_(std::make_shared<const Texts>(std::move(texts))) {}

LibrarySettings::Texts LibrarySettings::textsFromRows(const std::vector<Setting>& rows) {
    Texts texts;
    texts.reserve(rows.size());
    for (const auto& row : rows) texts.insert_or_assign(row.key, row.value);
    return texts;
}

std::optional<std::string_view> LibrarySettings::text(std::string_view key) const {
    const auto found = texts_->find(std::string(key));
    if (found == texts_->end()) return std::nullopt;
    // The view points into the shared map, so it is valid only while a snapshot holding that map
    // is alive.
    return std::string_view(found->second);
}

bool LibrarySettings::hasPendingChanges() const {
    for (const auto& [key, text] : *texts_)
        if (key.ends_with(pendingSuffix)) return true;
    return false;
}

std::filesystem::path LibrarySettings::libraryFolder() const {
    return std::filesystem::path(value(SettingKeys::libraryLocation()));
}

}  // namespace tomery::catalog

std::size_t std::hash<tomery::catalog::LibrarySettings>::operator()(
    const tomery::catalog::LibrarySettings& settings) const noexcept {
    // Order-independent, like the map's equality.
    std::size_t result = settings.texts().size();
    for (const auto& [key, text] : settings.texts())
        result += std::hash<tomery::catalog::Setting>{}(tomery::catalog::Setting{key, text});
    return result;
}
