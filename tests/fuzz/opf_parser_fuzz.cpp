// libFuzzer entry: the library's package document reader on arbitrary bytes.
#include "Metadata/OPFParser.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tomery::metadata::OPFParser::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
