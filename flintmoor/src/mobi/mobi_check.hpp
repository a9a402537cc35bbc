#pragma once
// Readback check of a written MOBI/AZW3 file: P0 errors (not shippable) and P1 warnings.
#include "mobi/exth.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi_check {

struct ReadbackOptions {
    std::optional<std::string> expected_title;
    std::optional<std::string> expected_author;
    bool comic = false;
    bool dictionary = false;
};

struct ReadbackReport {
    std::vector<std::string> warnings;  // P1
    std::vector<std::string> errors;    // P0
    std::uint32_t passed = 0;
};

using ExthRecord = exth::Record;

struct ExthHeaderInfo {
    std::vector<ExthRecord> records;
    std::optional<std::uint32_t> kf8_boundary;
    std::size_t index = 0;
    std::uint32_t file_version = 0;
    std::uint16_t compression = 0;
    std::uint16_t text_record_count = 0;
};

std::expected<ReadbackReport, std::string> self_check_mobi(const std::filesystem::path& path,
                                                           const ReadbackOptions& options);
// The same checks on bytes already in memory; `path` only names the file in messages and decides the extension rule.
ReadbackReport check_bytes(std::string_view file, const std::filesystem::path& path, const ReadbackOptions& options);

std::optional<ExthHeaderInfo> check_exth_header(std::string_view record, std::size_t index, ReadbackReport& report);
void check_exth_values(std::string_view label, const std::vector<ExthRecord>& records, const ReadbackOptions& options,
                       ReadbackReport& report);

// Prints the summary to standard error; an error text when there are P0 errors.
std::expected<void, std::string> report_readback(const std::filesystem::path& path, const ReadbackReport& report);

}  // namespace flintmoor::mobi_check
