/*
 * Composes each error's message when the error is built, whichever kind it is.
 */
#include "Catalog/Settings/SettingWriteError.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

// Members initialise in declaration order, so message is read from error before databaseError
// moves it away.
SettingWriteError::SettingWriteError(DatabaseError error)
    : kind(Kind::database), message(error.description()), databaseError(std::move(error)) {}

SettingWriteError SettingWriteError::refused(std::string_view settingName, std::string_view text) {
    SettingWriteError error;
    error.kind = Kind::refused;
    // The limit counts bytes: a one-line text of 120 bytes is quoted, one of 121 is left out.
    constexpr std::size_t shown = 120;
    if (text.size() <= shown && text.find('\n') == std::string_view::npos)
        error.message = fmt::format("The setting \"{}\" doesn't accept the value \"{}\".", settingName, text);
    else
        error.message = fmt::format("The setting \"{}\" doesn't accept that value.", settingName);
    return error;
}

std::string SettingWriteError::description() const { return message; }

}  // namespace tomery::catalog
