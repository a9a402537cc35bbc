/*
 * Delivers build messages to standard error unchanged, adding no newline, and renders arbitrary
 * text in a quoted form that stays on one line.
 */
#include "dict/dict_messages.hpp"
#include "text.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace flintmoor::mobi {

MessageSink stderr_sink() {
    return [](std::string_view text) {
        if (text.empty()) return;
        // Flushing after each message means none is left in a buffer if the program stops later.
        if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
            std::fputs("internal error: cannot write to standard error\n", stderr);
            std::abort();
        }
    };
}

std::string debug_quote(std::string_view utf8) {
    std::string out = "\"";
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        auto c = static_cast<unsigned char>(utf8[i]);
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\0': out += "\\0"; break;
        case '\\': out += "\\\\"; break;
        case '"': out += "\\\""; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else if (c == 0xC2 && i + 1 < utf8.size() && static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                       static_cast<unsigned char>(utf8[i + 1]) <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(utf8[i + 1]));  // C1 controls
                ++i;
            } else {
                // Other bytes pass through as they are, so multi-byte characters stay whole and
                // invalid UTF-8 is not repaired.
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

}  // namespace flintmoor::mobi
