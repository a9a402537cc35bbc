// Our EPUB output read by an independent validator (epubcheck): the epub3, epub2 and repair output of each sample
// book holds no error that the book itself does not hold. (mobitool reads our AZW3 and MOBI of the same books in
// mobi_book_test.)
#include "epub_builder.hpp"

#include <TestSupport.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <string>

namespace fs = std::filesystem;

namespace {

const fs::path kEpubcheck = "/usr/share/java/epubcheck.jar";

bool have_epubcheck() { return fs::exists(kEpubcheck) && fs::exists("/usr/bin/java"); }

struct Check {
    std::map<std::string, int> errors;  // message code -> count, errors and fatal errors
    std::vector<std::string> lines;     // the error lines
};

Check epubcheck(const fs::path& epub, const fs::path& work) {
    auto run = flintmoor_test::run_program({"/usr/bin/java", "-jar", kEpubcheck.string(), epub.string()}, work);
    Check c;
    static const std::regex kLine(R"(^(ERROR|FATAL)\(([A-Z]+[-_][0-9]+[a-z]?)\): .*$)");
    const std::string all = run.out + "\n" + run.err;
    for (auto it = std::sregex_iterator(all.begin(), all.end(), kLine, std::regex_constants::match_not_null);
         it != std::sregex_iterator(); ++it) {
        ++c.errors[(*it)[2]];
        c.lines.push_back((*it)[0]);
    }
    return c;
}

// The error lines of `out` whose code it holds more often than `source` does.
std::string introduced(const Check& out, const Check& source) {
    std::string text;
    for (const auto& [code, n] : out.errors) {
        const auto in_source = source.errors.contains(code) ? source.errors.at(code) : 0;
        if (n <= in_source) continue;
        text += code + ": " + std::to_string(n - in_source) + " more than the source's " + std::to_string(in_source) + "\n";
        int shown = 0;
        for (const auto& line : out.lines)
            if (line.find("(" + code + ")") != std::string::npos && shown++ < 3) text += "  " + line + "\n";
    }
    return text;
}

class EpubcheckSamples : public testing::TestWithParam<const char*> {};

}  // namespace

TEST_P(EpubcheckSamples, OutputAddsNoErrors) {
    TOMERY_REQUIRE_FIXTURES();
    if (!have_epubcheck()) GTEST_SKIP() << "epubcheck is not installed";
    const fs::path book = testsupport::sampleBook(GetParam());
    testsupport::TempDir tmp;
    const fs::path source = tmp / "source.epub";
    fs::copy_file(book, source);
    const Check original = epubcheck(source, tmp.path());
    for (const char* command : {"epub3", "epub2", "repair"}) {
        SCOPED_TRACE(command);
        const fs::path out = tmp / (std::string(command) + ".epub");
        auto run = flintmoor_test::run_program({testsupport::builtProgram("flintmoor"), command, source.string(),
                                                "-o", out.string()}, tmp.path());
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(introduced(epubcheck(out, tmp.path()), original), "");
    }
}

INSTANTIATE_TEST_SUITE_P(All, EpubcheckSamples,
                         testing::Values("childrens-literature.epub", "georgia-cfi.epub", "hefty-water.epub",
                                         "internallinks.epub", "kusamakura-japanese-vertical-writing.epub",
                                         "linear-algebra.epub", "moby-dick.epub", "page-blanche.epub",
                                         "regime-anticancer-arabic.epub", "trees.epub", "wasteland-otf-obf.epub",
                                         "wasteland.epub"));
