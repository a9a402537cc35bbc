#pragma once
// The value of every assistant message, tool argument, tool result and schema: null, a Boolean, a number, a text,
// an array or an object. A number is a double, or an exact 64-bit integer when it was read or built as one (an
// integer literal of the text, a C++ integer), so that ids and SQLite integers pass unchanged. Values are immutable and share their
// arrays and objects, so copies are cheap and may cross threads. An integer literal beyond 64 bits is read as the
// nearest double and keeps its digits, so that it is written back as it came (a request id above 2^63 is answered
// with the same id).
//
// Reading: one JSON text (RFC 8259, a top-level scalar allowed), nested at most `maxDepth` arrays and objects;
// a number too large for a double is refused rather than read as infinity. Writing has one fixed form, so every
// reply has one byte form: compact, object keys in byte order, "/" bare, numbers that pass `integerValue` as
// integers (exact integers in full), other numbers in their shortest round-trip form, text that isn't valid UTF-8 repaired with U+FFFD.
// A number that isn't finite can't be written: `encode` fails and `encoded` gives the four bytes null.
#include <climits>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tomery::assistant {

class JSON {
public:
    using Array = std::vector<JSON>;
    using Object = std::map<std::string, JSON, std::less<>>;
    enum class Kind { null, boolean, number, string, array, object };

    static constexpr int maxDepth = 512;

    JSON() = default;
    JSON(std::nullptr_t) {}
    JSON(bool value) : value_(value) {}
    template <class Integer>
        requires(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>)
    JSON(Integer value) {
        if constexpr (std::is_unsigned_v<Integer> && sizeof(Integer) >= sizeof(std::int64_t)) {
            if (value > static_cast<std::uint64_t>(INT64_MAX)) {
                value_ = static_cast<double>(value);
                return;
            }
        }
        value_ = static_cast<std::int64_t>(value);
    }
    JSON(double value) : value_(value) {}
    JSON(std::string value) : value_(std::move(value)) {}
    JSON(std::string_view value) : value_(std::string(value)) {}
    JSON(const char* value) : value_(std::string(value)) {}
    JSON(Array items) : value_(std::make_shared<const Array>(std::move(items))) {}
    JSON(Object members) : value_(std::make_shared<const Object>(std::move(members))) {}
    // An optional text or number: the value, or null when absent.
    JSON(const std::optional<std::string>& value) { if (value) value_ = *value; }
    JSON(const std::optional<double>& value) { if (value) value_ = *value; }

    // An object from key and value pairs; a repeated key is a programming error and stops the program.
    static JSON object(std::initializer_list<std::pair<std::string, JSON>> members);
    static JSON array(std::initializer_list<JSON> items) { return JSON(Array(items)); }
    // An integer too wide for 64 bits, from its decimal digits (a leading "-" allowed): a number whose value is
    // the nearest double, written as the digits.
    static JSON wideInteger(std::string digits);

    static std::expected<JSON, std::string> decode(std::string_view bytes);
    // The one written form, or the reason it can't be written (a number that isn't finite).
    std::expected<std::string, std::string> encode() const;
    // As `encode`, with null in place of a value that can't be written.
    std::string encoded() const;
    std::string text() const { return encoded(); }

    Kind kind() const {
        return value_.index() >= exactIndex ? Kind::number : static_cast<Kind>(value_.index());
    }
    bool isNull() const { return kind() == Kind::null; }
    std::optional<bool> boolValue() const;
    std::optional<double> numberValue() const;
    // The integer of a whole number of magnitude below 9e15 (an exact integer or a double); nothing for anything
    // else.
    std::optional<std::int64_t> integerValue() const;
    // As `integerValue`, and an exact integer of any magnitude.
    std::optional<std::int64_t> exactInteger() const;
    bool isExactInteger() const { return value_.index() == exactIndex; }
    const std::string* stringValue() const;
    const Array* arrayValue() const;
    const Object* objectValue() const;
    // The member stored under `key` of an object (a null member included); nothing otherwise.
    const JSON* member(std::string_view key) const;

    // Structural: numbers compare numerically (0 equals -0, a NaN equals nothing), objects as maps.
    friend bool operator==(const JSON& a, const JSON& b);
    std::size_t hash() const;

    // The whole-number test shared by `integerValue`, the writer and the argument readers.
    static std::optional<std::int64_t> wholeNumber(double value);

private:
    struct Wide {
        double value;
        std::string digits;
    };
    static constexpr std::size_t exactIndex = 6;
    static constexpr std::size_t wideIndex = 7;
    std::variant<std::monostate, bool, double, std::string, std::shared_ptr<const Array>,
                 std::shared_ptr<const Object>, std::int64_t, std::shared_ptr<const Wide>>
        value_;

    friend void writeValue(std::string& out, const JSON& value);
};

}  // namespace tomery::assistant

template <>
struct std::hash<tomery::assistant::JSON> {
    std::size_t operator()(const tomery::assistant::JSON& value) const { return value.hash(); }
};
