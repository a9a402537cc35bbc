// libFuzzer entry: the structural dump on arbitrary bytes; a file it can't show fails with a reason.
#include "mobi/mobi_dump.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    auto text = flintmoor::mobi_dump::dump_bytes(file);
    if (!text && text.error().empty()) __builtin_trap();
    return 0;
}
