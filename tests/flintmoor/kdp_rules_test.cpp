// The rule catalogue, findings and their one-line form, and the driver's kind filter.
#include <gtest/gtest.h>

#include <set>

#include "checks/checks.hpp"
#include "kdp_rules.hpp"
#include "TestSupport.hpp"

using namespace flintmoor;
using kdp_rules::Severity;

TEST(KdpRules, CatalogueHasItsShape) {
    std::set<std::string_view> ids;
    int all = 0, dict = 0, fixed = 0, reflow_dict = 0, info = 0, warning = 0, error = 0, no_section = 0;
    for (const auto& rule : kdp_rules::RULE_CATALOGUE) {
        // The insert reports false for an id already seen, so a duplicate is named here rather
        // than just spoiling the total below.
        EXPECT_TRUE(ids.insert(rule.id).second) << rule.id;
        // Section and page go together: a rule without a guideline section has page 0, and no
        // other rule has.
        EXPECT_EQ(rule.guideline_section == nullptr, rule.guideline_page == 0) << rule.id;
        no_section += rule.guideline_section == nullptr;
        // The mask has one bit for each kind of book: 1 for reflowable, 2 for fixed layout and 4
        // for dictionaries.
        all += rule.applies_to == 0b111;
        dict += rule.applies_to == 0b100;
        fixed += rule.applies_to == 0b010;
        reflow_dict += rule.applies_to == 0b101;
        info += rule.severity == Severity::Info;
        warning += rule.severity == Severity::Warning;
        error += rule.severity == Severity::Error;
    }
    // The totals cross-check each other: 92 + 14 + 9 + 1 = 116 by kind, so no other mask occurs,
    // and 1 + 42 + 73 = 116 by severity. A new rule changes the size, one kind, one severity and
    // perhaps the count without a section.
    EXPECT_EQ(ids.size(), 116u);
    EXPECT_EQ(all, 92);
    EXPECT_EQ(dict, 14);
    EXPECT_EQ(fixed, 9);
    EXPECT_EQ(reflow_dict, 1);
    EXPECT_EQ(info, 1);
    EXPECT_EQ(warning, 42);
    EXPECT_EQ(error, 73);
    EXPECT_EQ(no_section, 69);
    EXPECT_EQ(kdp_rules::find_rule("R6.14")->applies_to, 0b101);
    // Ids are matched exactly: neither case nor a trailing space is forgiven.
    EXPECT_EQ(kdp_rules::find_rule("r6.14"), nullptr);
    EXPECT_EQ(kdp_rules::find_rule("R6.1 "), nullptr);
}

TEST(KdpRules, PushAndFormat) {
    kdp_rules::Findings f;
    // The four findings cover the optional parts: nothing extra, a detail with a file, a file with
    // a line, and a line without a file.
    kdp_rules::push_finding(f, "R7.1", "");
    kdp_rules::push_finding(f, "R7.1", "x", "notes.txt");
    kdp_rules::push_finding(f, "R7.2", "d", "a.png", 12u);
    kdp_rules::push_finding(f, "R7.1", "y", std::nullopt, 3u);
    const std::string r71 = std::string(kdp_rules::find_rule("R7.1")->description);
    EXPECT_EQ(f[0].message, r71);
    EXPECT_EQ(f[1].message, r71 + " x");
    EXPECT_EQ(f[0].severity, Severity::Warning);
    // R7.1 has no guideline section, so that part is left out, unlike for R7.2 below.
    EXPECT_EQ(kdp_rules::format_finding(f[0]), "[warning R7.1] " + r71);
    EXPECT_EQ(kdp_rules::format_finding(f[1]), "[warning R7.1] " + r71 + " x (notes.txt)");
    EXPECT_EQ(kdp_rules::format_finding(f[2]),
              "[error R7.2] section 15.3.2 (p.80): " + std::string(kdp_rules::find_rule("R7.2")->description) +
                  " d (a.png:12)");
    // A line number means nothing without its file, so it is dropped from the text.
    EXPECT_EQ(kdp_rules::format_finding(f[3]), "[warning R7.1] " + r71 + " y");

    kdp_rules::Findings first;
    kdp_rules::push_finding(first, "R4.1.1", "");
    EXPECT_EQ(kdp_rules::format_finding(first[0]),
              "[info R4.1.1] section 4.1 (p.17): Marketing cover image is uploaded separately to KDP and cannot be "
              "validated from the manuscript. Ensure you upload a 2560x1600 JPEG per Kindle Publishing Guidelines.");
    const auto counts = kdp_rules::count_findings(f);
    // R7.2 is the one error, and the three uses of R7.1 are the warnings.
    EXPECT_EQ(counts.errors, 1u);
    EXPECT_EQ(counts.warnings, 3u);
    EXPECT_EQ(counts.info, 0u);
}

TEST(KdpRulesDeathTest, UnknownRuleStopsTheProgram) {
    kdp_rules::Findings f;
    // The call runs in a child process, which must end with code 101 and print the message to
    // stderr. A mistyped id thus stops the program instead of being reported as a finding.
    EXPECT_EXIT(kdp_rules::push_finding(f, "R99", ""), testing::ExitedWithCode(101), "unknown KDP rule id: R99");
}

namespace {

// A package whose every check finds nothing but the marketing-cover note.
struct CleanBook {
    testsupport::TempDir dir;
    checks::Book book;
    explicit CleanBook(kdp_rules::BookKind kind) {
        book.base_dir = dir.path();
        book.opf_path = dir.path() / "content.opf";
        book.kind = kind;
        book.package_version = "2.0";
        testsupport::writeFile(book.opf_path,
                               "<?xml version=\"1.0\"?>\n<package version=\"2.0\" unique-identifier=\"id\">\n"
                               "<metadata><dc:identifier id=\"id\">x</dc:identifier><dc:title>T</dc:title></metadata>\n"
                               "<spine toc=\"ncx\"></spine>\n<guide><reference type=\"index\" href=\"a.xhtml\"/></guide>\n"
                               "</package>\n");
        testsupport::writeFile(dir / "a.xhtml", "<!DOCTYPE html>\n<html><body><p>a</p></body></html>\n");
        // The uid "x" repeats the dc:identifier of the package file, and the spine's toc attribute
        // names this file by its manifest id.
        testsupport::writeFile(dir / "toc.ncx", "<ncx><head><meta name=\"dtb:uid\" content=\"x\"/></head></ncx>\n");
        book.manifest_items = {{"a", "a.xhtml", "application/xhtml+xml", {}, {}},
                               {"ncx", "toc.ncx", "application/x-dtbncx+xml", {}, {}}};
        book.itemrefs = {{"a", "", ""}};
        book.spine = {{"a", "a.xhtml"}};
        book.cover_href = "cover.jpg";
        // A 600x800 JPEG header.
        std::string jpeg = "\xFF\xD8\xFF\xC0";
        // The length 7 is given because the text starts with a zero byte. 0x0320 is the height 800
        // and 0x0258 the width 600. The 7 bytes and 10 zeros make 17, the segment length 0x0011
        // stated at the front.
        jpeg += std::string("\x00\x11\x08\x03\x20\x02\x58", 7) + std::string(10, '\0') + "\xFF\xD9";
        testsupport::writeFile(dir / "cover.jpg", jpeg);
        book.manifest_items.push_back({"cover", "cover.jpg", "image/jpeg", {}, {}});
    }
};

}  // namespace

TEST(KdpRulesDriver, CleanBookGivesOnlyTheMarketingNote) {
    for (auto kind : {kdp_rules::BookKind::Reflowable, kdp_rules::BookKind::FixedLayout}) {
        CleanBook clean(kind);
        // Fixed layout needs more to be clean: the original resolution, the viewport and the cover
        // image all have to say 600 by 800.
        if (kind == kdp_rules::BookKind::FixedLayout) {
            clean.book.fixed_layout = true;
            clean.book.original_resolution = "600x800";
            testsupport::writeFile(clean.dir / "a.xhtml",
                                   "<!DOCTYPE html>\n<html><head><meta name=\"viewport\" content=\"width=600, "
                                   "height=800\"/></head><body><img src=\"cover.jpg\"/></body></html>\n");
        }
        const auto findings = checks::run_all(clean.book);
        // Should there be more findings, the last one is printed, since the marketing note tends
        // to come first.
        ASSERT_EQ(findings.size(), 1u) << kdp_rules::format_finding(findings.back());
        EXPECT_EQ(findings[0].rule_id, "R4.1.1");
        EXPECT_EQ(findings[0].severity, Severity::Info);
    }
}

TEST(KdpRulesDriver, KindFilterAndDictionaryDowngrade) {
    CleanBook clean(kdp_rules::BookKind::Reflowable);
    clean.book.cover_href.reset();
    clean.book.dictionary_in_language = "en_US";  // R15.1 for dictionaries only
    testsupport::writeFile(clean.dir / "a.xhtml", "<!DOCTYPE html>\n<html><body><p>a</p>\n<script>x</script></body></html>\n");
    // Id and severity must both match, so a rule that fires with another severity does not count
    // as found.
    const auto has = [](const kdp_rules::Findings& f, std::string_view id, Severity s) {
        return std::any_of(f.begin(), f.end(), [&](const auto& x) { return x.rule_id == id && x.severity == s; });
    };
    auto book_findings = checks::run_all(clean.book);
    EXPECT_TRUE(has(book_findings, "R4.2.1", Severity::Error));
    EXPECT_TRUE(has(book_findings, "R6.3", Severity::Error));
    EXPECT_TRUE(has(book_findings, "R17.1", Severity::Error));
    EXPECT_FALSE(has(book_findings, "R15.1", Severity::Error));

    // Just the kind changes; the files and other fields stay as they were. Three errors turn into
    // warnings, while R15.1 now applies and keeps its full severity.
    clean.book.kind = kdp_rules::BookKind::Dictionary;
    auto dict_findings = checks::run_all(clean.book);
    EXPECT_TRUE(has(dict_findings, "R4.2.1", Severity::Warning));
    EXPECT_TRUE(has(dict_findings, "R6.3", Severity::Warning));
    EXPECT_TRUE(has(dict_findings, "R17.1", Severity::Warning));
    EXPECT_TRUE(has(dict_findings, "R15.1", Severity::Error));
    EXPECT_EQ(dict_findings.front().rule_id, "R4.1.1");
}
