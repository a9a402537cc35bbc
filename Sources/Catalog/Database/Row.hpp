#pragma once
#include "Catalog/Database/DatabaseError.hpp"
#include "Catalog/Database/DatabaseValue.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tomery::catalog {

// The column names of a statement's result, shared by every row it produces.
class ColumnNames {
public:
    explicit ColumnNames(std::vector<std::string> names) : names_(std::move(names)) {}
    const std::vector<std::string>& names() const { return names_; }
    // Index of the first column of that name (exact match first, then ignoring ASCII case), or none.
    std::optional<std::size_t> index(std::string_view name) const;

private:
    std::vector<std::string> names_;
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
}  // namespace detail

// One fetched row: its values, read by column name (or position).
class Row {
public:
    Row(std::shared_ptr<const ColumnNames> columns, std::vector<DatabaseValue> values)
        : columns_(std::move(columns)), values_(std::move(values)) {}

    std::size_t size() const { return values_.size(); }
    const std::vector<std::string>& columnNames() const { return columns_->names(); }
    const DatabaseValue& operator[](std::size_t index) const { return values_.at(index); }
    DatabaseValue& operator[](std::size_t index) { return values_.at(index); }
    // The value under that column name, or nullptr when the row has no such column.
    const DatabaseValue* value(std::string_view column) const;

    // Decodes one column. T is std::int64_t, int, double, bool, std::string, Blob or std::optional of one of those.
    // A required T fails with missingColumn on NULL or an absent column; a value of the wrong type fails with
    // dataCorruption.
    template <class T>
    DbResult<T> get(std::string_view column) const {
        const DatabaseValue* v = value(column);
        if (!v) return std::unexpected(DatabaseError::missingColumn(noColumnMessage(column)));
        if constexpr (detail::IsOptional<T>::value) {
            if (v->isNull()) return T{};
            auto inner = convert<typename T::value_type>(*v, column);
            if (!inner) return std::unexpected(inner.error());
            return T{std::move(*inner)};
        } else {
            if (v->isNull()) return std::unexpected(DatabaseError::missingColumn(nullMessage(column)));
            return convert<T>(*v, column);
        }
    }

    // Decodes an enumeration stored as its integer code; fromCode gives the case or none. An unknown code fails
    // with dataCorruption, NULL with missingColumn.
    template <class E>
    DbResult<E> getEnum(std::string_view column, std::optional<E> (*fromCode)(std::int64_t)) const {
        auto code = get<std::int64_t>(column);
        if (!code) return std::unexpected(code.error());
        if (auto e = fromCode(*code)) return *e;
        return std::unexpected(DatabaseError::dataCorruption(unknownCodeMessage(column, *code)));
    }

    bool operator==(const Row& other) const { return columnNames() == other.columnNames() && values_ == other.values_; }

private:
    template <class T>
    static DbResult<T> convert(const DatabaseValue& v, std::string_view column);
    static std::string noColumnMessage(std::string_view column);
    static std::string nullMessage(std::string_view column);
    static std::string unknownCodeMessage(std::string_view column, std::int64_t code);
    static DatabaseError typeMismatch(std::string_view column, const DatabaseValue& v, std::string_view type);

    std::shared_ptr<const ColumnNames> columns_;
    std::vector<DatabaseValue> values_;
};

template <class T>
DbResult<T> Row::convert(const DatabaseValue& v, std::string_view column) {
    if constexpr (std::is_same_v<T, bool>) {
        if (auto i = v.integer()) return *i != 0;
        return std::unexpected(typeMismatch(column, v, "a Boolean"));
    } else if constexpr (std::is_integral_v<T>) {
        if (auto i = v.integer()) return static_cast<T>(*i);
        return std::unexpected(typeMismatch(column, v, "an integer"));
    } else if constexpr (std::is_floating_point_v<T>) {
        if (auto d = v.real()) return static_cast<T>(*d);
        if (auto i = v.integer()) return static_cast<T>(*i);
        return std::unexpected(typeMismatch(column, v, "a number"));
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (auto s = v.text()) return *s;
        return std::unexpected(typeMismatch(column, v, "text"));
    } else if constexpr (std::is_same_v<T, Blob>) {
        if (auto b = v.blob()) return *b;
        if (auto s = v.text()) return Blob{{s->begin(), s->end()}};
        return std::unexpected(typeMismatch(column, v, "a blob"));
    } else if constexpr (std::is_same_v<T, DatabaseValue>) {
        return v;
    } else {
        static_assert(sizeof(T) == 0, "unsupported column type");
    }
}

// Decodes a record column by column, following the record rules: an unknown enumeration code stops at once with a
// data-corruption error; a NULL (or absent) required column is remembered and reported as a missing-column error
// once every column was read. Read the fields, then call finish().
class RowDecoder {
public:
    explicit RowDecoder(const Row& row) : row_(row) {}

    template <class T>
    T required(std::string_view column) {
        if (corrupt_) return T{};
        auto v = row_.get<T>(column);
        if (v) return std::move(*v);
        note(std::move(v.error()));
        return T{};
    }

    template <class T>
    std::optional<T> optional(std::string_view column) {
        if (corrupt_) return std::nullopt;
        auto v = row_.get<std::optional<T>>(column);
        if (v) return std::move(*v);
        note(std::move(v.error()));
        return std::nullopt;
    }

    template <class E>
    E enumeration(std::string_view column, std::optional<E> (*fromCode)(std::int64_t)) {
        if (corrupt_) return E{};
        auto v = row_.getEnum<E>(column, fromCode);
        if (v) return *v;
        note(std::move(v.error()));
        return E{};
    }

    DbResult<void> finish() const {
        if (corrupt_) return std::unexpected(*corrupt_);
        if (missing_) return std::unexpected(*missing_);
        return {};
    }

private:
    void note(DatabaseError error) {
        if (error.kind == DatabaseError::Kind::missingColumn) {
            if (!missing_) missing_ = std::move(error);
        } else {
            corrupt_ = std::move(error);
        }
    }

    const Row& row_;
    std::optional<DatabaseError> missing_;
    std::optional<DatabaseError> corrupt_;
};

}  // namespace tomery::catalog
