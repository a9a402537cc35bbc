#pragma once
// The line format of the small journal files the library keeps while it moves or places book files: words
// separated by spaces, every byte of a path kept (spaces, line ends, "%" and other control bytes as "%XX").
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs::journaltext {

std::string escaped(std::string_view text);
// None for a "%" not followed by two hexadecimal digits.
std::optional<std::string> unescaped(std::string_view text);
// The words of one line, each unescaped; none when one has a bad escape.
std::optional<std::vector<std::string>> words(std::string_view line);
// The whole lines of the text, without their line ends; none when the last line has no line end.
std::optional<std::vector<std::string_view>> lines(std::string_view text);

}  // namespace tomery::libraryfs::journaltext
