// A standalone driver for the libFuzzer entries, for compilers without -fsanitize=fuzzer (g++): runs the entry
// on every file named (folders are walked), and with "-mutate=N" also on N truncated and scribbled copies of
// each file; "-max_total_time=S" goes on making such copies, round after round over the files, until S seconds
// have passed. With clang, build the *_fuzz.cpp file with -fsanitize=fuzzer,address instead of this driver (the
// fuzz preset does), which takes the same folders and -max_total_time.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    long mutations = 0;
    long seconds = 0;
    std::vector<std::filesystem::path> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("-mutate=", 0) == 0) {
            mutations = std::strtol(arg.c_str() + 8, nullptr, 10);
            continue;
        }
        if (arg.rfind("-max_total_time=", 0) == 0) {
            seconds = std::strtol(arg.c_str() + 16, nullptr, 10);
            continue;
        }
        std::error_code ec;
        if (std::filesystem::is_directory(arg, ec)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(arg, ec))
                if (e.is_regular_file()) files.push_back(e.path());
        } else {
            files.emplace_back(arg);
        }
    }
    std::mt19937_64 rng(0x5EED);
    std::size_t runs = 0;
    std::vector<std::string> inputs;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        inputs.emplace_back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    auto scribbled = [&](const std::string& bytes) {
        std::string copy = bytes.substr(0, rng() % (bytes.size() + 1));
        const auto flips = rng() % 16;
        for (std::uint64_t k = 0; k < flips && !copy.empty(); ++k) copy[rng() % copy.size()] = static_cast<char>(rng());
        run(copy);
        ++runs;
    };
    for (const auto& bytes : inputs) {
        run(bytes);
        ++runs;
        for (long m = 0; m < mutations && !bytes.empty(); ++m) scribbled(bytes);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (seconds > 0 && !inputs.empty() && std::chrono::steady_clock::now() < until)
        for (const auto& bytes : inputs)
            if (!bytes.empty()) scribbled(bytes);
    std::fprintf(stderr, "%zu inputs run\n", runs);
    return 0;
}
