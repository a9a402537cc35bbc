#pragma once
// The setting rows of the library settings kept in the catalog, in the order the settings tool lists them, each
// bound to its setting key and the services' settings store. Building them reads no setting.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/SettingDescriptor.hpp"
#include "Catalog/Settings/SettingEnum.hpp"

#include <string>
#include <vector>

namespace tomery::assistant {

// The 37 rows of the library settings, and the watchFolder row before trashOriginals when the services have a
// folder watcher.
std::vector<SettingDescriptor> libraryDescriptors(const AssistantServices& services);

// Each pane once, in the order of its first row.
std::vector<std::string> paneNames(const std::vector<SettingDescriptor>& rows);

// The row of a setting enumeration: kind choice of every case's stored text in case order; reads the case's text,
// writes the case of that text (anything else writes the key's default).
template <catalog::SettingEnumeration E>
SettingDescriptor choiceDescriptor(const catalog::SettingKey<E>& key, std::string pane, std::string note,
                                   std::shared_ptr<catalog::SettingsStore> store) {
    SettingDescriptor::Choice choice;
    for (E value : catalog::allCases<E>()) choice.values.emplace_back(catalog::rawValue(value));
    SettingDescriptor row{key.name, std::move(pane), std::move(note), choice, false, {}, {}};
    row.read = [store, key]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        return JSON(catalog::rawValue(settings->value(key)));
    };
    row.write = [store, key](const JSON& value) -> std::expected<void, SettingError> {
        const auto* text = value.stringValue();
        const auto chosen = text ? catalog::fromRawValue<E>(*text) : std::nullopt;
        return waitedWrite(store->set(key, chosen.value_or(key.defaultValue)));
    };
    return row;
}

}  // namespace tomery::assistant
