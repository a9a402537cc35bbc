#pragma once
// StarDict 2.4.2 bundle (.ifo / .idx / .dict / .syn) from a Kindle-style dictionary package.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace flintmoor::stardict {

struct StarDictOptions {
    std::optional<std::string> bookname;
    std::optional<std::string> author;
    std::optional<std::string> date;
    std::optional<std::string> description;
    std::optional<std::string> email;
    std::optional<std::string> website;
};

struct StarDictSummary {
    std::filesystem::path ifo;
    std::filesystem::path idx;
    std::filesystem::path dict;
    std::filesystem::path syn;
    std::uint64_t headwords = 0;
    std::uint64_t synonyms = 0;
};

// Builds the bundle in `output_dir` (created when missing). The files are written into a temporary
// folder and moved into place only when all of them are complete. "Parsed {} dictionary entries"
// goes to `log` when given. `root_dir` widens the folder the package's files may come from (an
// unpacked EPUB's folder).
std::expected<StarDictSummary, std::string> build_stardict(const std::filesystem::path& opf_path,
                                                           const std::filesystem::path& output_dir,
                                                           const StarDictOptions& options,
                                                           std::ostream* log = nullptr,
                                                           const std::filesystem::path& root_dir = {});

// Word order: ASCII-case-insensitive bytes, shorter first, then plain bytes.
int compare_words(std::string_view a, std::string_view b);
// The display name with "(src-dst)" appended unless a language pair is already in it.
std::string decorate_bookname(std::string_view name, std::string_view in_language, std::string_view out_language);
// CR and LF each become one space.
std::string ifo_value(std::string_view value);
// The override when present and non-empty, else the package value when non-empty.
std::optional<std::string> choose_value(const std::optional<std::string>& override_value, std::string_view package_value);
// The base name of the bundle files for an output directory ("dict" when it has no final name).
std::string base_name(const std::filesystem::path& output_dir);
// The definition of one entry's raw text after the clean-up chain (empty: the headword in bold).
std::string clean_definition(std::string_view entry_html, std::string_view headword);

}  // namespace flintmoor::stardict
