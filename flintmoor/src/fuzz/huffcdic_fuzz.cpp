// Fuzz target for the HUFF/CDIC decoder. The input is cut into records: byte 0 is the number of table records
// (HUFF plus CDIC), byte 1 the extra-data flags, then records of u16 big-endian length and bytes; the records after
// the tables are decoded as text records.
#include "mobi/huffcdic.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace flintmoor::huffcdic;
    if (size < 2) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::uint32_t count = static_cast<unsigned char>(input[0]);
    const std::uint32_t flags = static_cast<unsigned char>(input[1]);
    std::vector<std::string_view> records;
    for (std::size_t at = 2; at + 2 <= input.size();) {
        const std::size_t length = (static_cast<std::size_t>(static_cast<unsigned char>(input[at])) << 8) |
                                   static_cast<unsigned char>(input[at + 1]);
        at += 2;
        records.push_back(input.substr(at, length));
        at += std::min(length, input.size() - at);
    }
    auto tables = parse_huff_cdic(records, 0, 0, count);
    if (!tables) {
        (void)format_error(tables.error());
        return 0;
    }
    for (std::size_t i = count; i < records.size(); ++i) {
        auto decoded = decode_record(*tables, strip_trailing_entries(records[i], flags));
        if (!decoded) (void)format_error(decoded.error());
    }
    return 0;
}
