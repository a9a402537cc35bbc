// The converter program building sample books end to end: the real checks, writer and readback.
#include "epub_builder.hpp"

#include <TestSupport.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {
const std::string kSuccess = "Info(prcgen):I1036: Mobi file built successfully\n";
}

TEST(BuildProgram, CopierCallBuildsTheDualFileAtTheOutputPath) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    const auto out = tmp.work() / "Kindle" / "documents" / "wasteland.partial.mobi";
    fs::create_directories(out.parent_path());
    auto r = flintmoor_test::run_program({FLINTMOOR_EXE, "build", testsupport::sampleBook("wasteland.epub").string(), "-o",
                                          out.string(), "--legacy-mobi", "--no-embed-source", "--no-validate"},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Skipping KDP validation (--no-validate)\n" + kSuccess);
    EXPECT_TRUE(r.err.starts_with("Building dual-format MOBI7+KF8 (.mobi)."));
    EXPECT_THAT(r.err, HasSubstr("MOBI check: "));
    EXPECT_THAT(r.err, Not(HasSubstr("SRCS")));
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(testsupport::readFile(out).substr(60, 8), "BOOKMOBI");
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildProgram, DefaultKf8BuildBesideAnUpperCaseEpub) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    const auto input = tmp.work() / "Waste.EPUB";
    fs::copy_file(testsupport::sampleBook("wasteland-otf-obf.epub"), input);
    auto r = flintmoor_test::run_program({FLINTMOOR_EXE, "build", input.string()}, tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_THAT(r.out, HasSubstr("Validating "));
    EXPECT_THAT(r.out, HasSubstr(" against Kindle Publishing Guidelines v2026.2\n"));
    EXPECT_THAT(r.out, Not(HasSubstr("Waste.EPUB")));
    EXPECT_TRUE(r.out.ends_with(kSuccess)) << r.out;
    EXPECT_THAT(r.err, HasSubstr("SRCS: embedding " + std::to_string(fs::file_size(input)) + " bytes of EPUB source\n"));
    EXPECT_TRUE(fs::exists(tmp.work() / "Waste.azw3"));
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildProgram, ValidationErrorsAbortWithoutWriting) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    // The sample has publishing-rule errors (its document loads a remote resource it does not declare).
    const auto out = tmp.work() / "hefty.azw3";
    auto r = flintmoor_test::run_program({FLINTMOOR_EXE, "build", testsupport::sampleBook("hefty-water.epub").string(), "-o",
                                          out.string()},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 1);
    EXPECT_THAT(r.out, ::testing::ContainsRegex("\n[1-9][0-9]* errors, [0-9]+ warnings, [0-9]+ info\n"));
    EXPECT_TRUE(r.out.ends_with("Error(prcgen):E24000: Could not build Mobi file\n")) << r.out;
    EXPECT_THAT(r.err, ::testing::ContainsRegex("Build aborted: [1-9][0-9]* validation errors. Run with --no-validate to skip.\n"));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_EQ(tmp.entries(), 0u);
}

TEST(BuildProgram, LegacyFormWritesTheDefaultNameBesideTheBook) {
    TOMERY_REQUIRE_FIXTURES();
    flintmoor_test::ScopedTmpDir tmp;
    const auto input = tmp.work() / "books" / "Trees.EPUB";
    fs::create_directories(input.parent_path());
    fs::copy_file(testsupport::sampleBook("trees.epub"), input);
    auto r = flintmoor_test::run_program({FLINTMOOR_EXE, input.string(), "-no_validate", "-dont_append_source"},
                                         tmp.work(), tmp.work() / "tmp");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with(kSuccess));
    EXPECT_THAT(r.err, Not(HasSubstr("Building dual-format")));
    EXPECT_TRUE(fs::exists(tmp.work() / "books" / "Trees.mobi"));
    EXPECT_EQ(tmp.entries(), 0u);
}
