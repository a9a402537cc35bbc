// The Calibre import sheet over a Calibre-layout library the test makes: metadata.db, author/title folders with
// their books, and cover.jpg.
#include "../libraryfs/CalibreFolder.hpp"
#include "SettingsTestSupport.hpp"
#include "TestSupport.hpp"

#include "Tomery/ImportAndFix/CalibreImportSheet.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/CalibreLibrary.hpp"

#include <QTest>

#include <gtest/gtest.h>

#include <fstream>

using namespace tomery::app;
using tomery::catalog::SettingKeys;
namespace fs = std::filesystem;

namespace {

fs::path fixtures() { return testsupport::fixturesDir(); }

// Keeps the sheet after it closes, so a test can still ask whether it is visible. The reference
// from open() is valid until the next open() or until the views are destroyed.
class CalibreImportSheetTest : public apptest::SettingsTest {
protected:
    void destroyViews() override { sheet.reset(); }

    // A Calibre library of the first `count` books, each with an EPUB copied from the fixtures; the first `covers`
    // books have a cover.jpg.
    fs::path library(int count, int covers) {
        const fs::path root = folder / "Calibre Library";
        std::vector<calibretest::Book> books;
        // Three names, so count must not exceed 3; each needs an EPUB of the same name among the
        // fixtures.
        const std::vector<std::string> names = {"moby-dick", "wasteland", "trees"};
        for (int i = 0; i < count; ++i) {
            calibretest::Book book;
            book.id = i + 1;
            book.title = names[static_cast<std::size_t>(i)];
            // Book 1 gets "Ann Doe/moby-dick (1)". The same relative path goes into the database
            // and is used for the folder below, so the two agree.
            book.path = "Ann Doe/" + names[static_cast<std::size_t>(i)] + " (" + std::to_string(i + 1) + ")";
            book.uuid = "u" + std::to_string(i + 1);
            book.authors = {{"Ann Doe", "Doe, Ann"}};
            // The name is given without its extension and has to match the file copied below.
            book.files = {{"EPUB", names[static_cast<std::size_t>(i)]}};
            fs::create_directories(root / book.path);
            fs::copy_file(fixtures() / "books" / (names[static_cast<std::size_t>(i)] + ".epub"),
                          root / book.path / (names[static_cast<std::size_t>(i)] + ".epub"));
            // Only the presence of the file matters to these tests, so its content need not be an
            // image.
            if (i < covers) std::ofstream(root / book.path / "cover.jpg") << "not really a picture";
            books.push_back(book);
        }
        calibretest::writeDatabase(root, books);
        return root;
    }

    // Reads the summary from the folder on disk, so the library has to be complete before this
    // call. Without an engine the sheet still shows the same counts.
    CalibreImportSheet& open(const fs::path& root, bool withEngine = true) {
        auto summary = tomery::libraryfs::CalibreLibrary::summary(root);
        EXPECT_TRUE(summary) << (summary ? "" : summary.error());
        sheet = std::make_unique<CalibreImportSheet>(*summary, context(withEngine));
        sheet->show();
        return *sheet;
    }
    // Gives the number of import jobs and their highest state, as in "1:1". With no job max() is
    // null, which would make the whole text null, so ifnull turns the result into "0:".
    std::string calibreJobs() { return sqlite("SELECT count(*) || ':' || ifnull(max(state), '') FROM jobs WHERE title = 'Importing Calibre library'"); }

    std::unique_ptr<CalibreImportSheet> sheet;
};

TEST_F(CalibreImportSheetTest, ShowsTheFolderItsCountsAndWhereTheBooksGo) {
    ASSERT_TRUE(engine->settings()->set(SettingKeys::folderStructure(), std::string("{author}/{title}")).wait());
    auto& shown = open(library(2, 1));
    EXPECT_EQ(shown.title()->text(), "Import “Calibre Library”");
    EXPECT_EQ(shown.counts()[0]->text(), "2");
    EXPECT_EQ(shown.counts()[1]->text(), "2");
    // Two books with one file each and a single cover give 2, 2 and 1.
    EXPECT_EQ(shown.counts()[2]->text(), "1");
    EXPECT_EQ(shown.importButton()->text(), "Import 2 Books");
    // The settings reach the sheet after it is shown, so the test waits for the text.
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.arrangement()->text() == "{author}/{title}"; }));
    EXPECT_EQ(shown.location()->fullText().toStdString(), SettingKeys::libraryLocation().defaultValue);
}

TEST_F(CalibreImportSheetTest, BookCountsInTheLocale) {
    EXPECT_EQ(CalibreImportSheet::bookCount(1), "1 Book");
    // Thousands are grouped, and zero takes the plural like any number but one.
    EXPECT_EQ(CalibreImportSheet::bookCount(2345), "2,345 Books");
    EXPECT_EQ(CalibreImportSheet::bookCount(0), "0 Books");
}

TEST_F(CalibreImportSheetTest, ALongLocationLosesItsMiddle) {
    // The 300 letters make the path too wide for its label, while both ends stay recognizable.
    const std::string location = "/home/reader/" + std::string(300, 'x') + "/Tomery Library";
    ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), location).wait());
    auto& shown = open(library(1, 0));
    EXPECT_EQ(shown.counts()[2]->text(), "0");
    ASSERT_TRUE(apptest::waitUntil([&] { return shown.location()->fullText().toStdString() == location; }));
    // The full text keeps the whole path; the drawn text has an ellipsis in the middle, so the
    // start and the library's own name remain readable.
    const QString drawn = shown.location()->text();
    EXPECT_TRUE(drawn.startsWith("/home/")) << drawn.toStdString();
    EXPECT_TRUE(drawn.endsWith("Library")) << drawn.toStdString();
    EXPECT_TRUE(drawn.contains(QChar(0x2026))) << drawn.toStdString();
}

TEST_F(CalibreImportSheetTest, ImportStartsTheJobAndCloses) {
    // Puts the library inside the test's folder, so the imported book is not written to the
    // default location.
    ASSERT_TRUE(engine->settings()->set(SettingKeys::libraryLocation(), (folder / "Library").string()).wait());
    auto& shown = open(library(1, 1));
    EXPECT_EQ(shown.importButton()->text(), "Import 1 Book");
    QTest::keyClick(&shown, Qt::Key_Return);
    EXPECT_FALSE(shown.isVisible());
    // The sheet is already closed while the job goes on without it, so its result has to be waited
    // for.
    ASSERT_TRUE(apptest::waitUntil([&] { return calibreJobs() == "1:1"; }));
    EXPECT_EQ(sqlite("SELECT count(*) FROM books"), "1");
}

TEST_F(CalibreImportSheetTest, CancelImportsNothing) {
    auto& shown = open(library(1, 1));
    QTest::keyClick(&shown, Qt::Key_Escape);
    EXPECT_FALSE(shown.isVisible());
    // The absence of a job cannot be waited for, so a fixed pause gives one started by mistake
    // time to appear.
    QTest::qWait(200);
    EXPECT_EQ(calibreJobs(), "0:");
    EXPECT_EQ(sqlite("SELECT count(*) FROM books"), "0");
}

TEST_F(CalibreImportSheetTest, WithoutAnEngineImportOnlyCloses) {
    auto& shown = open(library(1, 0), false);
    shown.importButton()->click();
    EXPECT_FALSE(shown.isVisible());
    // The fixture's own database is still there to be asked, although the sheet was given no
    // engine.
    EXPECT_EQ(calibreJobs(), "0:");
}

}  // namespace
