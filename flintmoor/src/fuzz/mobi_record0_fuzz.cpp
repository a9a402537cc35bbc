// libFuzzer entry: the record-0 reader and the whole rewrite planning and rebuild on arbitrary bytes.
#include "mobi/mobi_rewrite.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace flintmoor::mobi_rewrite;
    const std::string_view file(reinterpret_cast<const char*>(data), size);
    if (auto parsed = parse_record0(file)) (void)source_identifier(file, parsed->offsets);
    RewriteOptions options;
    options.title = "Fuzzed title";
    options.authors = std::vector<std::string>{"A", "B"};
    options.doc_type = "EBOK";
    if (auto rewritten = rewrite_bytes(file, options)) {
        // A rewritten file reads back, and the same options leave it alone.
        auto again = rewrite_bytes(rewritten->bytes, options);
        if (!again || !again->report.no_op) __builtin_trap();
    }
    return 0;
}
