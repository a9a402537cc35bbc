#pragma once
#include <cstddef>
#include <functional>
#include <optional>
#include <type_traits>

namespace tomery::catalog::detail {

// Folds the hashes of values, in order, into one (optionals hash a marker when absent; enumerations their code).
class HashCombine {
public:
    template <class T>
    HashCombine& add(const T& value) {
        if constexpr (std::is_enum_v<T>) {
            mix(std::hash<std::underlying_type_t<T>>{}(static_cast<std::underlying_type_t<T>>(value)));
        } else {
            mix(std::hash<T>{}(value));
        }
        return *this;
    }
    template <class T>
    HashCombine& add(const std::optional<T>& value) {
        mix(value ? 1 : 0);
        if (value) add(*value);
        return *this;
    }
    std::size_t value() const { return seed_; }

private:
    void mix(std::size_t h) { seed_ ^= h + 0x9e3779b97f4a7c15ULL + (seed_ << 6) + (seed_ >> 2); }
    std::size_t seed_ = 0;
};

}  // namespace tomery::catalog::detail
