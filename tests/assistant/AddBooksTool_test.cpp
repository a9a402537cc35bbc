// add_books over a library engine: the refusals in their order, a preview of a Calibre library built with SQL, and
// an import started in the background that shows up in the import history and the books.
#include "../libraryfs/CalibreFolder.hpp"
#include "Assistant/AddBooksTool.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
namespace catalog = tomery::catalog;
namespace fs = std::filesystem;

namespace {

// Gives each test one temporary root in which the library, the incoming books and the Calibre
// folder are siblings, so what a test offers for adding starts outside the library.
struct AddHost : LibraryHost {
    AddHost() {
        // The wait ends once the setting has been handled, so the location is in place before a
        // test calls the tool.
        EXPECT_TRUE(services.settings->set(catalog::SettingKeys::libraryLocation(), library().string()).wait());
        fs::create_directories(incoming());
    }
    fs::path library() const { return dir.path() / "library"; }
    fs::path incoming() const { return dir.path() / "incoming"; }
    // A fixture book copied to `folder` under its own name.
    fs::path book(const std::string& name, const fs::path& folder) const {
        fs::create_directories(folder);
        const auto copy = folder / (name + ".epub");
        // Overwriting lets a test copy the same fixture to a folder twice; without the option
        // copy_file throws when the target exists.
        fs::copy_file(testsupport::fixturesDir() / "books" / (name + ".epub"), copy,
                      fs::copy_options::overwrite_existing);
        return copy;
    }
    // A Calibre library of two books, the first with a cover.
    fs::path calibre() const {
        const fs::path root = dir.path() / "Calibre Library";
        std::vector<calibretest::Book> books;
        const std::vector<std::string> names = {"moby-dick", "trees"};
        for (std::size_t i = 0; i < names.size(); ++i) {
            calibretest::Book entry;
            // Ids count from 1, so "moby-dick" gets id 1, the path "Ann Doe/moby-dick (1)" and the
            // uuid "u1".
            entry.id = static_cast<std::int64_t>(i + 1);
            entry.title = names[i];
            entry.path = "Ann Doe/" + names[i] + " (" + std::to_string(i + 1) + ")";
            entry.uuid = "u" + std::to_string(i + 1);
            entry.authors = {{"Ann Doe", "Doe, Ann"}};
            entry.files = {{"EPUB", names[i]}};
            // Creates the book's folder and puts in the EPUB under the name that entry.files
            // gives. It has to run before the cover is written, because ofstream doesn't create
            // folders.
            book(names[i], root / entry.path);
            if (i == 0) std::ofstream(root / entry.path / "cover.jpg") << "not really a picture";
            books.push_back(entry);
        }
        calibretest::writeDatabase(root, books);
        return root;
    }
    // Runs the tool and gives its answer as text: JSON on success, or the refusal after "error: ".
    std::string add(const JSON& arguments) const { return reply("add_books", arguments); }
};

JSON paths(std::initializer_list<JSON> items) { return JSON::array(items); }

TEST(AddBooksTool, RefusesBadArgumentsBeforeAddingAnything) {
    AddHost host;
    // A file that exists, so that the refusals expected for owners and force can't come from the
    // paths.
    const auto a = host.book("trees", host.incoming()).string();
    const auto withOwners = [&](const JSON& owners) {
        return JSON::object({{"paths", paths({a})}, {"owners", owners}});
    };
    // Paths are judged in list order: with an existing file, "/nowhere.epub" and "relative", the
    // answer names "/nowhere.epub" and doesn't mention the relative one. A null owners value has
    // its own text, while a bare number or a wrong element gets the one about whole numbers. For
    // owners 1 and 99 the refusal names 99, so 1 has passed.
    const std::vector<std::pair<JSON, std::string>> cases = {
        {JSON::object({}), "\u201Cpaths\u201D is required."},
        {JSON::object({{"paths", JSON::array({})}}), "\u201Cpaths\u201D must list at least one file or folder."},
        {JSON::object({{"paths", a}}), "\u201Cpaths\u201D must be a list of strings."},
        {JSON::object({{"paths", paths({"Books/a.epub"})}}), "\u201CBooks/a.epub\u201D isn't an absolute path."},
        {JSON::object({{"paths", paths({a, "/nowhere.epub", "relative"})}}), "Nothing is at \u201C/nowhere.epub\u201D."},
        {withOwners(JSON()), "\u201Cowners\u201D must be a list of person ids."},
        {withOwners(JSON::array({1.5})), "\u201Cowners\u201D must be a list of whole numbers."},
        {withOwners(JSON::array({"2"})), "\u201Cowners\u201D must be a list of whole numbers."},
        {withOwners(JSON(2)), "\u201Cowners\u201D must be a list of whole numbers."},
        {withOwners(JSON::array({1, 99})), "There is no person 99. Nothing was added."},
        {JSON::object({{"paths", paths({a})}, {"force", "yes"}}), "\u201Cforce\u201D must be true or false."},
    };
    // The cases share one host, so the two counts below cover them all. The encoded arguments show
    // which case failed.
    for (const auto& [arguments, refusal] : cases) EXPECT_EQ(host.add(arguments), "error: " + refusal) << arguments.encoded();
    EXPECT_EQ(host.number("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(host.number("SELECT count(*) FROM importEvents"), 0);
}

TEST(AddBooksTool, ALaunchWithoutTheImporterRefusesFirst) {
    LibraryHost host;
    // A copy, so dropping the adder here leaves the host's own services as they were.
    auto services = host.services;
    services.adder.reset();
    const auto tool = tomery::assistant::addBooksTool(services);
    // Empty arguments would also be refused for the missing paths, so this answer shows that the
    // importer is checked first.
    const auto reply = tool.run(tomery::assistant::Arguments{});
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().description, "Adding books isn't available here.");
}

TEST(AddBooksTool, APreviewSumsUpACalibreLibraryAndAddsNothing) {
    AddHost host;
    const auto root = host.calibre();
    const auto file = host.book("wasteland", host.incoming());
    // The root is passed with a trailing slash and comes back without one. Only the Calibre entry
    // carries counts, here two books with one cover; a plain file gets just its path and the false
    // flag.
    EXPECT_EQ(host.add(JSON::object({{"paths", paths({root.string() + "/", file.string()})},
                                      {"preview", true}})),
              R"({"note":"Nothing was added. Call again without preview to add.","preview":[{"books":2,)"
              R"("calibreLibrary":true,"covers":1,"files":2,"path":")" +
                  root.string() + R"("},{"calibreLibrary":false,"path":")" + file.string() + R"("}]})");

    // A tilde is the home folder.
    const char* home = std::getenv("HOME");
    // Copied into a string, because the pointer from getenv may not survive the setenv that
    // follows.
    const std::string saved = home ? home : "";
    ::setenv("HOME", host.incoming().c_str(), 1);
    // The reply is taken while HOME points at the incoming folder, and compared once HOME has been
    // put back.
    const auto tilde = host.add(JSON::object({{"paths", paths({"~/wasteland.epub"})}, {"preview", true}}));
    ::setenv("HOME", saved.c_str(), 1);
    EXPECT_EQ(tilde, R"({"note":"Nothing was added. Call again without preview to add.","preview":[)"
                     R"({"calibreLibrary":false,"path":")" + file.string() + R"("}]})");
    // Checked after both previews, so neither may have left a job or a book.
    EXPECT_EQ(host.number("SELECT count(*) FROM jobs"), 0);
    EXPECT_EQ(host.number("SELECT count(*) FROM books"), 0);
}

TEST(AddBooksTool, AnAddStartsTheImportAndAnswersAtOnce) {
    AddHost host;
    // One path is a file and the other a folder with a single book, so "paths" is 2 and two books
    // arrive.
    const auto folder = host.incoming() / "Books";
    const auto a = host.book("trees", host.incoming());
    host.book("wasteland", folder);
    EXPECT_EQ(host.add(JSON::object({{"paths", paths({a.string(), folder.string()})}})),
              R"({"force":false,"job":"Adding books","owners":"Settings › People","paths":2,"started":true})");
    // The answer comes before the import is done, so the rows are waited for instead of being read
    // once.
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM importEvents WHERE outcome = 0", 2), 2);
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM books", 2), 2);
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM jobs WHERE title = 'Adding books' AND state = 1", 1), 1);

    // An empty owners list gives the books to nobody; force adds one Tomery has already.
    auto person = host.services.people->addPerson("Ann", "", 1);
    ASSERT_TRUE(person);
    // The file was imported above, so the third book is there because of force: two from the first
    // add and one from this.
    EXPECT_EQ(host.add(JSON::object({{"paths", paths({a.string()})}, {"force", true}, {"owners", JSON::array({})}})),
              R"({"force":true,"job":"Adding books","owners":[],"paths":1,"started":true})");
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM books", 3), 3);
    EXPECT_EQ(host.add(JSON::object({{"paths", paths({a.string()})}, {"force", true},
                                     {"owners", JSON::array({person->id})}})),
              R"({"force":true,"job":"Adding books","owners":[)" + std::to_string(person->id) +
                  R"(],"paths":1,"started":true})");
    // Only the last add names a person, which is why a single owner row is expected for three
    // earlier books and this one.
    EXPECT_EQ(host.waitFor("SELECT count(*) FROM bookOwners WHERE personID = " + std::to_string(person->id), 1), 1);
}

}  // namespace
