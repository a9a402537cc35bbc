#pragma once
// Reading the members of one JSON object into a record: required members must be there with the right type,
// optional ones may be missing or null. The first fault is kept and reported by `finish`; nothing is read in part.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tomery::catalog::detail {

class JSONFields {
public:
    JSONFields(const nlohmann::json& json, std::string record) : json_(json), record_(std::move(record)) {
        if (!json_.is_object()) fail(record_ + " is not an object");
    }

    template <class T>
    T required(const char* key) {
        auto found = lookup(key);
        if (!found) {
            fail(record_ + ": \"" + key + "\" is missing");
            return T{};
        }
        return read<T>(**found, key).value_or(T{});
    }

    template <class T>
    std::optional<T> optional(const char* key) {
        auto found = lookup(key);
        if (!found || (*found)->is_null()) return std::nullopt;
        return read<T>(**found, key);
    }

    // A required member holding one nested record (read with `R::fromJSON`).
    template <class R>
    R record(const char* key) {
        auto found = lookup(key);
        if (!found) {
            fail(record_ + ": \"" + key + "\" is missing");
            return R{};
        }
        auto nested = R::fromJSON(**found);
        if (!nested) {
            fail(nested.error());
            return R{};
        }
        return std::move(*nested);
    }

    // A required member holding an array of nested records, in order.
    template <class R>
    std::vector<R> records(const char* key) {
        std::vector<R> result;
        auto found = lookup(key);
        if (!found || !(*found)->is_array()) {
            fail(record_ + ": \"" + key + "\" is " + (found ? "not an array" : "missing"));
            return result;
        }
        for (const auto& item : **found) {
            auto nested = R::fromJSON(item);
            if (!nested) {
                fail(nested.error());
                return {};
            }
            result.push_back(std::move(*nested));
        }
        return result;
    }

    // Keeps a fault found outside (a nested record that did not read).
    void fail(std::string message) {
        if (!fault_) fault_ = std::move(message);
    }

    std::expected<void, std::string> finish() const {
        if (fault_) return std::unexpected(*fault_);
        return {};
    }

private:
    std::optional<const nlohmann::json*> lookup(const char* key) const {
        if (!json_.is_object()) return std::nullopt;
        const auto found = json_.find(key);
        if (found == json_.end()) return std::nullopt;
        return &*found;
    }

    template <class T>
    std::optional<T> read(const nlohmann::json& value, const char* key) {
        bool fits = false;
        if constexpr (std::is_same_v<T, std::string>) {
            fits = value.is_string();
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
            fits = value.is_number_integer();
        } else if constexpr (std::is_same_v<T, double>) {
            fits = value.is_number();
        } else if constexpr (std::is_same_v<T, bool>) {
            fits = value.is_boolean();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
            fits = value.is_array();
            for (const auto& item : value) fits = fits && item.is_string();
        }
        if (!fits) {
            fail(record_ + ": \"" + key + "\" has the wrong type");
            return std::nullopt;
        }
        return value.get<T>();
    }

    const nlohmann::json& json_;
    std::string record_;
    std::optional<std::string> fault_;
};

}  // namespace tomery::catalog::detail
