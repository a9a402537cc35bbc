/*
 * Checks which file KindleCopier::converterFor gives as the converter for a program's path. One
 * test lays out small trees in temporary folders and compares the answers with a table; the other
 * asks about the app in the real build tree and runs the converter it is given.
 */
#include "LibraryFS/Files/KindleCopier.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using tomery::libraryfs::KindleCopier;
namespace fs = std::filesystem;

// Where the converter is found for a program at "<prefix>/bin/tomery", given the files laid out under the prefix.
TEST(KindleCopierTest, ConverterIsFoundInstalledOrBesideTheProgram) {
    struct Case {
        std::vector<std::string> files;
        std::vector<std::string> folders;
        std::optional<std::string> found;
    };
    // When both places hold the converter, libexec/tomery comes before bin. In the last row the
    // files have the right name but lie in libexec itself and in the prefix, where they don't
    // count.
    const Case cases[] = {
        {{"libexec/tomery/flintmoor"}, {}, "libexec/tomery/flintmoor"},
        {{"bin/flintmoor"}, {}, "bin/flintmoor"},
        {{"libexec/tomery/flintmoor", "bin/flintmoor"}, {}, "libexec/tomery/flintmoor"},
        {{}, {"bin/flintmoor", "libexec/tomery/flintmoor"}, std::nullopt},  // folders aren't programs
        {{"libexec/flintmoor", "flintmoor"}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        // A new folder for each case, so no converter from an earlier row can be found.
        testsupport::TempDir prefix;
        fs::create_directories(prefix / "bin");
        for (const auto& file : c.files) {
            fs::create_directories((prefix / file).parent_path());
            testsupport::writeFile(prefix / file, "#!/bin/sh\n");
        }
        for (const auto& folder : c.folders) fs::create_directories(prefix / folder);
        const auto found = KindleCopier::converterFor(prefix / "bin" / "tomery");
        const auto expected = c.found ? std::optional<fs::path>(prefix.path() / *c.found) : std::nullopt;
        EXPECT_EQ(found, expected) << (c.files.empty() ? "folders only" : c.files.front());
    }
}

TEST(KindleCopierTest, AppInTheBuildTreeFindsTheBuiltConverter) {
    const auto app = testsupport::buildDir() / "bin" / "tomery";
    // A build of the tests alone has no app, which is no failure of the lookup.
    if (!fs::exists(app)) GTEST_SKIP() << "the app isn't built";
    const auto found = KindleCopier::converterFor(app);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, app.parent_path() / "flintmoor");
    EXPECT_EQ(testsupport::runQuietly({found->string(), "--version"}), 0);
}
