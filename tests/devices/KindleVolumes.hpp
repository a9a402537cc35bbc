#pragma once
// Fake mounted Kindles for the device tests: volume folders with "documents", the system marker, books and
// reading-state files written by a small KRDS encoder.
#include "TestSupport.hpp"

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace devicetests {

// Builds a KRDS file value by value (big-endian, as a Kindle writes it).
class KRDSWriter {
public:
    KRDSWriter() { bytes_.assign("\x00\x00\x00\x00\x00\x1A\xB1\x26", 8); }

    KRDSWriter& byte(std::uint8_t v) { return tag(0x07).raw(v, 1); }
    KRDSWriter& boolean(bool v) { return tag(0x00).raw(v ? 1 : 0, 1); }
    KRDSWriter& integer(std::int32_t v) { return tag(0x01).raw(static_cast<std::uint32_t>(v), 4); }
    KRDSWriter& longValue(std::int64_t v) { return tag(0x02).raw(static_cast<std::uint64_t>(v), 8); }
    KRDSWriter& shortValue(std::int16_t v) { return tag(0x05).raw(static_cast<std::uint16_t>(v), 2); }
    KRDSWriter& character(std::uint16_t v) { return tag(0x09).raw(v, 2); }
    KRDSWriter& doubleValue(double v) {
        std::uint64_t bits = 0;
        std::memcpy(&bits, &v, 8);
        return tag(0x04).raw(bits, 8);
    }
    KRDSWriter& floatValue(float v) {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &v, 4);
        return tag(0x06).raw(bits, 4);
    }
    KRDSWriter& string(std::string_view text) { return tag(0x03).text(text); }
    KRDSWriter& absentString() { return tag(0x03).raw(0x01, 1); }
    KRDSWriter& open(std::string_view name) { return tag(0xFE).text(name); }
    KRDSWriter& close() { return tag(0xFF); }
    KRDSWriter& tag(std::uint8_t t) { return raw(t, 1); }
    KRDSWriter& raw(std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
        return *this;
    }
    KRDSWriter& bytes(std::string_view b) {
        bytes_ += b;
        return *this;
    }
    const std::string& data() const { return bytes_; }

    // A whole file: how far the book is read and when it was last read (milliseconds since 1970).
    static std::string progress(double fraction, std::int64_t lastReadMillis) {
        return KRDSWriter()
            .open("timer.model").longValue(5).doubleValue(fraction).close()
            .open("lpr").byte(2).string("pos").longValue(lastReadMillis).close()
            .data();
    }

private:
    KRDSWriter& text(std::string_view t) {
        raw(0x00, 1).raw(t.size(), 2);
        bytes_ += t;
        return *this;
    }
    std::string bytes_;
};

// A volume folder named `name` in `volumes`, with "documents" (and "system/version.txt" when `marker`).
inline std::filesystem::path makeKindle(const std::filesystem::path& volumes, std::string_view name,
                                        bool marker = true) {
    const auto root = volumes / name;
    std::filesystem::create_directories(root / "documents");
    if (marker) testsupport::writeFile(root / "system" / "version.txt", "Kindle 5.16.2\n");
    return root;
}

inline void put(const std::filesystem::path& file, std::string_view bytes = "book") {
    std::filesystem::create_directories(file.parent_path());
    testsupport::writeFile(file, bytes);
}

}  // namespace devicetests
