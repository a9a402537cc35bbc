#pragma once
// Why a settings write stored nothing: the key refused the value, or the database write failed.
#include <optional>
#include <string>
#include <string_view>

#include "Catalog/Database/DatabaseError.hpp"

namespace tomery::catalog {

struct SettingWriteError {
    enum class Kind { refused, database };

    Kind kind = Kind::database;
    std::string message;
    std::optional<DatabaseError> databaseError;  // for Kind::database

    SettingWriteError(DatabaseError error);  // NOLINT: the database layer makes these from its own errors
    static SettingWriteError refused(std::string_view settingName, std::string_view text);

    // The text shown to a person.
    std::string description() const;

private:
    SettingWriteError() = default;
};

}  // namespace tomery::catalog
