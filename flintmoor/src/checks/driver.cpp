// Runs every check in its fixed order, filters the findings by book kind and lowers some dictionary errors.
#include <algorithm>

#include "checks/checks.hpp"

namespace flintmoor::checks {

Findings run_all(const Book& book) {
    Findings findings;
    // Added for every book without any test; only the filter by kind below can take it out again.
    kdp_rules::push_finding(findings, "R4.1.1", "");
    using Check = void (*)(const Book&, Findings&);
    // The table order is the order of the findings, since each check appends to the same list and
    // the later steps do not reorder it.
    static constexpr Check CHECKS[] = {
        check_cover,       check_ncx,          check_nav_links,       check_xhtml,       check_images,
        check_file_reference_case, check_parse_encoding, check_dictionary_metadata, check_fixed_layout,
        check_kdp_rules,   check_opf_grammar,  check_toc_extras,      check_cross_refs,  check_href_naming,
        check_image_integrity, check_css,      check_metadata,
    };
    for (Check check : CHECKS) check(book, findings);

    const std::uint8_t mask = kdp_rules::kind_bit(book.kind);
    // Checks need not know which kinds a rule applies to, as findings for other kinds are dropped
    // here. A rule id that find_rule does not know is kept.
    std::erase_if(findings, [&](const kdp_rules::Finding& finding) {
        const kdp_rules::RuleInfo* rule = kdp_rules::find_rule(finding.rule_id);
        return rule && (rule->applies_to & mask) == 0;
    });
    if (book.kind == kdp_rules::BookKind::Dictionary) {
        for (auto& finding : findings) {
            const bool lowered = std::find(kdp_rules::DICTIONARY_DOWNGRADED_RULES.begin(),
                                           kdp_rules::DICTIONARY_DOWNGRADED_RULES.end(),
                                           finding.rule_id) != kdp_rules::DICTIONARY_DOWNGRADED_RULES.end();
            // Only errors are lowered; findings of other severities keep theirs.
            if (lowered && finding.severity == kdp_rules::Severity::Error) finding.severity = kdp_rules::Severity::Warning;
        }
    }
    return findings;
}

}  // namespace flintmoor::checks
