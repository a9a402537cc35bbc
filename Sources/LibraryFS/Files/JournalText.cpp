/*
 * Turns words into single journal lines and reads them back. Spaces and line ends inside a word
 * are written as escapes, so a raw space can only part two words and a raw line end can only close
 * a line. The reader therefore cuts at those first and takes the escapes out of each word
 * afterwards.
 */
#include "LibraryFS/Files/JournalText.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tomery::libraryfs::journaltext {

std::string escaped(std::string_view text) {
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f || c == '%')
            out += fmt::format("%{:02X}", byte);
        else
            out += c;
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        unsigned value = 0;
        const char* first = text.data() + i + 1;
        // Two characters must follow the "%" and both must be digits: "%2" at the end of the text
        // and "%2x" both give none.
        if (i + 3 > text.size() || std::from_chars(first, first + 2, value, 16).ptr != first + 2) return std::nullopt;
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

std::optional<std::vector<std::string>> words(std::string_view line) {
    std::vector<std::string> out;
    // The bound includes the end of the line, so "a " gives "a" and an empty word, and an empty
    // line gives one empty word.
    for (std::size_t start = 0; start <= line.size();) {
        const auto end = std::min(line.find(' ', start), line.size());
        auto word = unescaped(line.substr(start, end - start));
        if (!word) return std::nullopt;
        out.push_back(std::move(*word));
        start = end + 1;
    }
    return out;
}

std::optional<std::vector<std::string_view>> lines(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        if (end == std::string_view::npos) return std::nullopt;
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace tomery::libraryfs::journaltext
