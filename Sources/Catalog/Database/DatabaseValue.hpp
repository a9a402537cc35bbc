#pragma once
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tomery::catalog {

struct Blob {
    std::vector<unsigned char> bytes;
    bool operator==(const Blob&) const = default;
};

// One SQLite value: NULL, INTEGER, REAL, TEXT or BLOB. Statement parameters and row values are DatabaseValues.
// Booleans bind as 0 or 1, enumerations as their integer code, an empty optional as NULL.
class DatabaseValue {
public:
    using Storage = std::variant<std::monostate, std::int64_t, double, std::string, Blob>;

    DatabaseValue() = default;
    DatabaseValue(std::nullptr_t) {}
    DatabaseValue(std::nullopt_t) {}
    template <std::integral I>
    DatabaseValue(I value) : storage_(static_cast<std::int64_t>(value)) {}
    DatabaseValue(double value) : storage_(value) {}
    DatabaseValue(float value) : storage_(static_cast<double>(value)) {}
    DatabaseValue(std::string value) : storage_(std::move(value)) {}
    DatabaseValue(std::string_view value) : storage_(std::string(value)) {}
    DatabaseValue(const char* value) : storage_(std::string(value)) {}
    DatabaseValue(Blob value) : storage_(std::move(value)) {}
    template <class E>
        requires std::is_enum_v<E>
    DatabaseValue(E value) : storage_(static_cast<std::int64_t>(std::to_underlying(value))) {}
    template <class T>
    DatabaseValue(const std::optional<T>& value) {
        if (value) *this = DatabaseValue(*value);
    }

    bool isNull() const { return std::holds_alternative<std::monostate>(storage_); }
    const Storage& storage() const { return storage_; }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&storage_); }
    const double* real() const { return std::get_if<double>(&storage_); }
    const std::string* text() const { return std::get_if<std::string>(&storage_); }
    std::string* text() { return std::get_if<std::string>(&storage_); }
    const Blob* blob() const { return std::get_if<Blob>(&storage_); }

    // A short form for messages and debugging, e.g. NULL, 42, 2.5, 'text', <blob 3 bytes>.
    std::string debugDescription() const;

    bool operator==(const DatabaseValue&) const = default;

private:
    Storage storage_;
};

using Arguments = std::vector<DatabaseValue>;

}  // namespace tomery::catalog
