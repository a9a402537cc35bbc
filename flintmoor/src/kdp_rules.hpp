#pragma once
// Kindle publishing rules: the rule catalogue, findings and the validation entry point.
#include <array>
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "epub/opf.hpp"

namespace flintmoor::kdp_rules {

// Version of the Kindle Publishing Guidelines the catalogue is written against.
inline constexpr std::string_view KPG_VERSION = "2026.2";

// Name of our CSS tokenizer, as findings about stylesheets name it.
inline constexpr std::string_view CSS_PARSER_NAME = "flintmoor-css";

enum class Severity : std::uint8_t { Suppressed = 0, Usage = 1, Info = 2, Warning = 3, Error = 4, Fatal = 5 };

std::string_view severity_name(Severity severity);

using BookKind = opf::BookKind;

inline constexpr std::uint8_t kind_bit(BookKind kind) { return static_cast<std::uint8_t>(1u << static_cast<unsigned>(kind)); }

struct RuleInfo {
    std::string_view id;
    std::string_view title;
    std::string_view description;
    const char* guideline_section;  // nullptr when the rule cites no section
    std::uint32_t guideline_page;   // 0 without a section
    std::uint8_t applies_to;        // bits of BookKind
    Severity severity;
};

inline constexpr std::size_t RULE_COUNT = 116;
extern const std::array<RuleInfo, RULE_COUNT> RULE_CATALOGUE;

// The rules whose errors become warnings in a dictionary.
inline constexpr std::array<std::string_view, 12> DICTIONARY_DOWNGRADED_RULES = {
    "R4.2.1", "R5.2.3", "R5.3.1", "R5.5", "R5.7", "R5.10", "R5.11", "R6.3", "R6.17", "R9.3", "R9.6", "R17.1"};

struct Finding {
    std::string rule_id;
    Severity severity = Severity::Info;
    std::string message;
    std::optional<std::string> file;
    std::optional<std::uint32_t> line;
};

using Findings = std::vector<Finding>;

// The catalogue row of an id (exact, case-sensitive), or nullptr.
const RuleInfo* find_rule(std::string_view id);

// Appends a finding of the rule; the message is the rule's description, then " " and the detail when it is not
// empty. An id outside the catalogue is a programming error that ends the program.
void push_finding(Findings& findings, std::string_view rule_id, std::string_view detail,
                  std::optional<std::string> file = std::nullopt, std::optional<std::uint32_t> line = std::nullopt);

// One-line text of a finding, without a line end.
std::string format_finding(const Finding& finding);

struct FindingCounts {
    std::size_t errors = 0;
    std::size_t warnings = 0;
    std::size_t info = 0;
};
FindingCounts count_findings(const Findings& findings);

// Checks a loaded package (its `kind` set) against the catalogue: every check in a fixed order, findings of rules
// that do not apply to the kind dropped, some dictionary errors lowered to warnings. Begins with R4.1.1; never fails.
Findings run_kdp_checks(const opf::Package& package);

// The `validate` subcommand: the report on `out`, the open error on `err`; gives the exit status (0; 1 with errors,
// or warnings under `strict`; 2 when the OPF cannot be opened).
int run_validate(const std::filesystem::path& opf_path, bool strict, std::ostream& out, std::ostream& err);

}  // namespace flintmoor::kdp_rules
