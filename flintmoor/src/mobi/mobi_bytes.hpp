/*
 * Appends, overwrites and reads unsigned integers with the highest byte first, whatever the byte
 * order of the host. The put functions grow the string, while the set functions need their bytes
 * to exist already, so a field can be reserved first and filled in once its value is known.
 */
#pragma once
// Big-endian byte helpers shared by the MOBI/KF8 writer and readers.
#include <cstdint>
#include <string>
#include <string_view>

namespace flintmoor::mobi::bytes {

inline void put_u8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }
inline void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xFF));
}
inline void put_u32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}
inline void set_u16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}
inline void set_u32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>((v >> (24 - 8 * k)) & 0xFF);
}
// Readers: callers check the bounds first.
inline std::uint16_t get_u16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(in[at]) << 8) | static_cast<unsigned char>(in[at + 1]));
}
inline std::uint32_t get_u32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    // Going through unsigned char keeps bytes of 0x80 and above from being sign-extended. The
    // bytes 00 00 01 02 give 258.
    for (int k = 0; k < 4; ++k) v = (v << 8) | static_cast<unsigned char>(in[at + k]);
    return v;
}
// A length of 5 grows to 8, and a multiple of 4 stays as it is.
inline void pad4(std::string& out) {
    while (out.size() % 4) out.push_back('\0');
}

}  // namespace flintmoor::mobi::bytes
