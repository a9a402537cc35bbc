// Opening a book from its OPF and detecting its content profile.
#include "epub_builder.hpp"
#include "profile.hpp"

#include <TestSupport.hpp>
#include <gtest/gtest.h>

using namespace flintmoor;
namespace fs = std::filesystem;
using profile::ContentProfile;

namespace {

struct Doc {
    const char* name;   // written under the package folder; nullptr content: not written at all
    const char* text;
};

struct ProfileCase {
    // Becomes the suffix of the test's name, so it must be unique and use only letters, digits and
    // underscores.
    const char* name;
    const char* metadata;
    std::vector<Doc> docs;  // spine order
    ContentProfile expected;
};

// Returns the path of the OPF it writes. A document with null text is still listed in the manifest
// and spine, which is how a missing file gets tested.
fs::path write_book(const fs::path& dir, const ProfileCase& c) {
    std::string manifest, spine;
    for (std::size_t i = 0; i < c.docs.size(); ++i) {
        // Ids d0, d1 and so on tie each itemref to its item.
        auto id = "d" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + c.docs[i].name + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        if (c.docs[i].text) testsupport::writeFile(dir / c.docs[i].name, c.docs[i].text);
    }
    testsupport::writeFile(dir / "content.opf", flintmoor_test::opf_xml(c.metadata, manifest, spine));
    return dir / "content.opf";
}

const char* kFixedMeta = "<meta property=\"rendition:layout\">pre-paginated</meta>";
// This language element alone must select a dictionary, even when the only file in the spine is
// missing.
const char* kDictMeta = "<x-metadata><DictionaryInLanguage>en</DictionaryInLanguage></x-metadata>";

}  // namespace

class ContentProfiles : public ::testing::TestWithParam<ProfileCase> {};

// The profile must be the same in the opened book, in the package inside it and in the package
// loaded without opening a book.
TEST_P(ContentProfiles, Detects) {
    testsupport::TempDir dir;
    auto opf_path = write_book(dir.path(), GetParam());
    auto book = profile::open_book(opf_path);
    ASSERT_TRUE(book.has_value()) << book.error();
    EXPECT_EQ(book->content_profile, GetParam().expected);
    EXPECT_EQ(book->package.kind, GetParam().expected);
    auto profiled = profile::load_profiled_package(opf_path);
    ASSERT_TRUE(profiled.has_value());
    EXPECT_EQ(profiled->kind, GetParam().expected);
}

// The rows fix the order of precedence and the limits of the text scan. A dictionary marker wins
// over fixed-layout metadata, and idx:entry counts even in running text. Documents after the first
// are scanned too. A viewport tag is matched in either case, but it needs double quotes, both
// width and height, and a closing bracket; an earlier meta tag doesn't end the search. A missing
// document, or one that isn't valid UTF-8, is passed over without an error, so the idx:entry in
// latin1.xhtml has no effect.
INSTANTIATE_TEST_SUITE_P(
    Table, ContentProfiles,
    ::testing::Values(
        ProfileCase{"dictionary_language_without_reading", kDictMeta, {{"missing.xhtml", nullptr}}, ContentProfile::Dictionary},
        ProfileCase{"idx_entry_in_running_text", "", {{"a.xhtml", "<p>no</p>"}, {"b.xhtml", "<p>see idx:entry here</p>"}},
                    ContentProfile::Dictionary},
        ProfileCase{"dictionary_marker_beats_fixed_layout", kFixedMeta, {{"a.xhtml", "<idx:entry>x</idx:entry>"}},
                    ContentProfile::Dictionary},
        ProfileCase{"empty_spine_fixed", kFixedMeta, {}, ContentProfile::FixedLayout},
        ProfileCase{"empty_spine_reflowable", "", {}, ContentProfile::Reflowable},
        ProfileCase{"fixed_layout_meta", "<meta name=\"fixed-layout\" content=\"true\"/>", {{"a.xhtml", "<p/>"}},
                    ContentProfile::FixedLayout},
        ProfileCase{"viewport_in_capitals", "",
                    {{"a.xhtml", "<p/>"}, {"b.xhtml", "<HEAD><META NAME=\"VIEWPORT\" CONTENT=\"WIDTH=600, HEIGHT=800\"></HEAD>"}},
                    ContentProfile::FixedLayout},
        ProfileCase{"viewport_single_quotes", "", {{"a.xhtml", "<meta name='viewport' content='width=600, height=800'/>"}},
                    ContentProfile::Reflowable},
        ProfileCase{"viewport_without_height", "", {{"a.xhtml", "<meta name=\"viewport\" content=\"width=600\"/>"}},
                    ContentProfile::Reflowable},
        ProfileCase{"second_meta_tag_counts", "",
                    {{"a.xhtml", "<meta charset=\"utf-8\"/><meta name=\"viewport\" content=\"width=1, height=2\"/>"}},
                    ContentProfile::FixedLayout},
        ProfileCase{"meta_without_closing", "", {{"a.xhtml", "<p>x</p><meta name=\"viewport\" width= height="}},
                    ContentProfile::Reflowable},
        ProfileCase{"missing_and_non_utf8_documents", "",
                    {{"gone.xhtml", nullptr}, {"latin1.xhtml", "<p>idx:entry caf\xE9</p>"}, {"c.xhtml", "<p/>"}},
                    ContentProfile::Reflowable}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenBook, KeepsPathsAndStartsEmpty) {
    testsupport::TempDir dir;
    // write_book reads neither the name nor the expected profile, so both are fillers here. The
    // subfolder shows that base_dir is the OPF's own folder and not the temporary root.
    auto opf_path = write_book(dir / "OPS", {"", "<dc:title>T</dc:title>", {{"a.xhtml", "<p/>"}}, ContentProfile::Reflowable});
    auto book = profile::open_book(opf_path);
    ASSERT_TRUE(book.has_value());
    EXPECT_EQ(book->opf_path, opf_path);
    EXPECT_EQ(book->base_dir, dir / "OPS");
    EXPECT_EQ(book->package.title, "T");
    EXPECT_FALSE(book->extraction_folder.has_value());
    EXPECT_TRUE(book->caches.texts.empty());
}

TEST(OpenBook, FailsWithTheLoadersError) {
    testsupport::TempDir dir;
    // In turn: no file, malformed XML and a wrong root element. The cast lets the list be deduced
    // as const char*, which a bare nullptr would prevent.
    for (const char* content : {static_cast<const char*>(nullptr), "<package><broken", "<notapackage/>"}) {
        auto path = dir / "book.opf";
        // Clears what the previous round left, so a null entry really means an absent file.
        // Removing a path that doesn't exist is not an error.
        fs::remove(path);
        if (content) testsupport::writeFile(path, content);
        auto book = profile::open_book(path);
        auto package = opf::load_package(path);
        ASSERT_FALSE(book.has_value());
        ASSERT_FALSE(package.has_value());
        EXPECT_EQ(book.error(), package.error());
    }
}

TEST(OpenBook, ReleasingRemovesItsExtractionFolder) {
    testsupport::TempDir dir;
    auto opf_path = write_book(dir.path(), {"", "", {}, ContentProfile::Reflowable});
    auto folder = dir / "unpacked";
    // The nested file means that the folder has to be removed with its contents; removing a single
    // empty directory wouldn't do.
    testsupport::writeFile(folder / "x" / "y.txt", "y");
    {
        auto book = profile::open_book(opf_path);
        ASSERT_TRUE(book.has_value());
        book->extraction_folder = folder;
        // Moving must hand over the folder without deleting it, which the next line checks while
        // both objects are alive. At the closing brace moved is destroyed first, then the
        // moved-from value still held in book.
        profile::OpenedBook moved = std::move(*book);
        EXPECT_TRUE(fs::exists(folder));
    }
    EXPECT_FALSE(fs::exists(folder));
}
