#pragma once
// Reading a built dictionary's orthographic index back as a Kindle sees it, and the simulation of an on-device
// lookup that the `lookup` command prints.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lookup/orth_reader.hpp"

namespace flintmoor::lookup {

struct LabelAt {
    std::string label;  // UTF-8
    std::uint32_t position = 0;
};

struct LookupReport {
    std::optional<std::size_t> index_record;
    std::vector<std::string> first_headwords;
    std::vector<std::string> search_neighbourhood;
    std::string language_code;
    std::string formatted_word;
    std::string query;
    std::vector<std::string> run_labels;
    std::vector<std::string> unreached_labels;
    std::optional<LabelAt> result;
    std::optional<LabelAt> result_header_fixed;
    std::optional<std::string> text_model_error;
    std::optional<std::size_t> header_index;
    // The result came from the inflection index at this record: a rule of this name gives the word.
    std::optional<std::size_t> inflection_record;
    std::string inflection_name;
    std::size_t entry_count = 0;
    std::size_t out_of_order_pairs = 0;
    std::size_t hangul_labels = 0;
    std::uint16_t compression = 0;
    bool not_a_mobi = false;
};

// Simulates a Kindle looking `word` (UTF-8, as typed) up in the file; prints nothing.
LookupReport lookup_command(std::string_view data, std::string_view word);

// Prints the report's notes to `err` and its verdict to `out`; returns the exit status (0 when a label opens).
int print_report(const LookupReport& report, std::string_view word, std::string_view path, std::ostream& out,
                 std::ostream& err);

}  // namespace flintmoor::lookup
