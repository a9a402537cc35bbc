// libFuzzer entry: the package document reader on arbitrary bytes, written as a book's OPF in a folder of its own
// (the reader takes a path), then the spine and guide read from it.
#include "epub/opf.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

const std::filesystem::path& folder() {
    static const std::filesystem::path made = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "flintmoor-opf-fuzz-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(folder(), ec);
        });
        return std::filesystem::path(pattern);
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace flintmoor;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto opf = folder() / "package.opf";
    {
        std::ofstream out(opf, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    if (auto package = opf::load_package(opf)) {
        (void)opf::spine_documents(*package);
        (void)opf::spine_paths(*package);
    }
    (void)opf::guide_references(text);
    return 0;
}
