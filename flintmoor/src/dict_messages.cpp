/*
 * Helpers for message text: a sink that writes to standard error, a repair step that makes bytes
 * valid UTF-8, and a quoting step that makes control characters visible. They share no state, and
 * debug_quote expects text that is already UTF-8, such as the result of lossy_utf8.
 */
#include "dict_messages.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace flintmoor::mobi {

MessageSink stderr_sink() {
    return [](std::string_view text) {
        if (text.empty()) return;
        // A short write or failed flush ends the process, so no message is lost silently.
        if (std::fwrite(text.data(), 1, text.size(), stderr) != text.size() || std::fflush(stderr) != 0) {
            std::fputs("internal error: cannot write to standard error\n", stderr);
            std::abort();
        }
    };
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char b = byte(i);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        // The narrowed second byte rules out overlong forms (E0, F0), surrogates (ED) and values
        // above U+10FFFF (F4). Other lead bytes, such as C0 or a stray 0x80, keep need at 0.
        if (b >= 0xC2 && b <= 0xDF) need = 1;
        else if (b >= 0xE0 && b <= 0xEF) need = 2, lo = b == 0xE0 ? 0xA0 : 0x80, hi = b == 0xED ? 0x9F : 0xBF;
        else if (b >= 0xF0 && b <= 0xF4) need = 3, lo = b == 0xF0 ? 0x90 : 0x80, hi = b == 0xF4 ? 0x8F : 0xBF;
        if (need == 0) {
            out += "\uFFFD";
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < s.size(); ++k) {
            unsigned char c = byte(i + k);
            unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
            if (c < l || c > h) break;
        }
        // k is the number of bytes accepted, so the byte that broke the sequence is read again as
        // a new start: E2 82 41 gives one U+FFFD and then "A".
        if (k == need + 1) {
            out.append(s.substr(i, k));
        } else {
            out += "\uFFFD";  // one replacement for the longest valid beginning of a sequence
        }
        i += k;
    }
    return out;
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
                out.push_back(static_cast<char>(c));
            }
        }
    }
    out += "\"";
    return out;
}

}  // namespace flintmoor::mobi
