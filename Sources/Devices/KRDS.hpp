#pragma once
// The reading-state files a Kindle keeps beside each book (in the book's ".sdr" folder): an 8-byte signature, then a
// flat stream of typed big-endian values, some of which open and close named objects. Two facts are taken from
// them: how far the book has been read (the first finite double inside a "timer.model" object, clamped to 0...1) and
// when it was last read (the first long above 10^12 inside an "lpr" object, in milliseconds since 1970).
//
// Reading never fails: damage ends the stream and every value before it counts. Pure functions of their input.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::devices {

struct KRDS {
    KRDS() = delete;

    static constexpr std::array<unsigned char, 8> magic = {0x00, 0x00, 0x00, 0x00, 0x00, 0x1A, 0xB1, 0x26};
    // Sidecar files are a few kilobytes; a larger one is not read.
    static constexpr std::size_t maxFileBytes = 16 * 1024 * 1024;

    // One value of the stream; the type's code is its tag byte in the file.
    struct Value {
        enum class Type : std::uint8_t {
            boolValue = 0x00,
            intValue = 0x01,    // signed 32-bit
            longValue = 0x02,   // signed 64-bit
            stringValue = 0x03,
            doubleValue = 0x04,
            shortValue = 0x05,  // signed 16-bit
            floatValue = 0x06,
            byteValue = 0x07,   // unsigned 8-bit
            charValue = 0x09,   // unsigned 16-bit
            open = 0xFE,        // starts a named object
            close = 0xFF,
        };
        Type type = Type::close;
        bool flag = false;                // boolValue
        std::int64_t integer = 0;         // int, long, short, byte, char
        double number = 0;                // double, float
        std::optional<std::string> text;  // string (absent when the file says so), open (the object's name)

        static Value boolean(bool value) { return {Type::boolValue, value, 0, 0, {}}; }
        static Value integral(Type type, std::int64_t value) { return {type, false, value, 0, {}}; }
        static Value real(Type type, double value) { return {type, false, 0, value, {}}; }
        static Value string(std::optional<std::string> value) { return {Type::stringValue, false, 0, 0, std::move(value)}; }
        static Value opening(std::string name) { return {Type::open, false, 0, 0, std::move(name)}; }
        static Value closing() { return {}; }

        // Same type and equal payload; numbers compare numerically, so a NaN equals nothing.
        friend bool operator==(const Value& a, const Value& b);
    };

    struct Progress {
        std::optional<double> fraction;    // 0 to 1
        std::optional<double> lastReadAt;  // seconds since 1970
        bool operator==(const Progress&) const = default;
    };

    // The values of a file, up to the first damage; none when the bytes don't start with the signature.
    static std::optional<std::vector<Value>> values(std::string_view bytes);
    // What the file says of the book (both fields may be absent); none when it is not a KRDS file.
    static std::optional<Progress> progress(std::string_view bytes);
    // The same for a file, read with plain reads; none when it can't be read.
    static std::optional<Progress> progress(const std::filesystem::path& file);
};

}  // namespace tomery::devices
