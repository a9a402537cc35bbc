// libFuzzer entry: the library's ZIP reader on arbitrary bytes, every entry read within one budget. Every name it
// lists stays inside the archive.
#include "Metadata/ZipArchive.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using tomery::metadata::ZipArchive;
    auto archive = ZipArchive::fromBytes(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!archive) return 0;
    ZipArchive::Budget budget{64u << 20};
    for (const auto& name : archive->names()) {
        if (!ZipArchive::isSafeName(name)) __builtin_trap();
        (void)archive->read(name, &budget);
    }
    return 0;
}
