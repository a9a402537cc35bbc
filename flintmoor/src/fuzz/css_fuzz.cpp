// libFuzzer entry: the CSS tokenizer, rule parser and stylesheet facts on arbitrary bytes. The tokens cover the
// input in order and end with one EndOfFile token.
#include "markup/css.hpp"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace flintmoor::css;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto tokens = tokenize(text);
    if (tokens.empty() || tokens.back().type != TokenType::EndOfFile) __builtin_trap();
    std::size_t at = 0;
    for (const auto& token : tokens) {
        if (token.begin < at || token.end < token.begin || token.end > size) __builtin_trap();
        at = token.end;
    }
    (void)parse_stylesheet(text);
    (void)extract_facts(text);
    return 0;
}
