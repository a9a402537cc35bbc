// libFuzzer entry: the library's MOBI/AZW3 details reader on arbitrary bytes.
#include "Metadata/MOBIFile.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)tomery::metadata::MOBIFile::readMetadata(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}
