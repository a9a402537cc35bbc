// Whole import runs against an engine on a temporary data directory, with a library folder beside it and a fake
// Trash that moves files into a folder of the test (and can refuse).
#include "Catalog/Settings/SettingKeys.hpp"
#include "ImportBooks.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "Metadata/EPUBFile.hpp"
#include "SmallDisk.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>

using namespace tomery::catalog;
using namespace tomery::libraryfs;
using tomery::metadata::BookMetadata;
using tomery::metadata::EPUBFile;
using importtest::epub;
using importtest::pdf;
using importtest::put;
namespace fs = std::filesystem;

namespace {

// The files under a folder but the library's owner mark.
std::vector<std::string> filesUnder(const fs::path& root) {
    // Gives relative paths in sorted order, since a folder is walked in no fixed order. A root
    // that doesn't exist counts as empty; without that check the iterator would throw. The owner
    // mark is skipped at the root alone, so one further down would show.
    std::vector<std::string> found;
    if (!fs::exists(root)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (!entry.is_directory() && entry.path() != root / ".tomery.owner")
            found.push_back(entry.path().lexically_relative(root).string());
    std::sort(found.begin(), found.end());
    return found;
}

}  // namespace

// Gives each test a real engine with its own catalog, and a pipeline wired to it. A test puts
// files under "in", changes settings with set(), imports through run() or runOffers(), and then
// looks at the library folder, the catalog by SQL, and the history through events(). What the
// pipeline reports to the outside, files for the Trash and changed covers, ends up in members of
// the fixture.
class ImportRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        Engine::Setup s;
        s.folder = dir / "data";
        auto opened = Engine::open(s);
        // A failure here ends SetUp and the test body isn't run, but TearDown still is, with no
        // engine in place.
        ASSERT_TRUE(opened) << opened.error().description();
        engine.emplace(std::move(*opened));
        set(SettingKeys::libraryLocation(), library.string());
        set(SettingKeys::folderStructure(), std::string("{author}"));
        // Both callbacks hold on to the fixture: one stands in for the Trash, the other notes the
        // ids of books whose cover changed.
        pipeline = ImportPipeline{engine->books(),
                                  engine->settings(),
                                  std::make_shared<CoverThumbnails>(engine->coversFolder()),
                                  engine->files(),
                                  [this](const std::vector<fs::path>& urls) { return recycle(urls); },
                                  [this](std::int64_t id) { coversChanged.push_back(id); },
                                  engine->jobs()};
    }
    void TearDown() override {
        // Empty if SetUp failed, or if the test put the fixture's engine away itself to open
        // others.
        if (engine) engine->stop();
    }

    template <class T>
    void set(const SettingKey<T>& key, const T& value) {
        // Waits until the setting is stored, so the next line of a test can rely on it. An ASSERT
        // in a helper ends just the helper; the test goes on, marked as failed.
        ASSERT_TRUE(engine->settings()->set(key, value).wait());
    }

    // The fake Trash: moves each file into dir/Trash unless it is refused.
    std::vector<fs::path> recycle(const std::vector<fs::path>& urls) {
        // Noted before any refusal, so the list shows what the pipeline wanted to throw away and
        // not what went.
        offeredToTrash.insert(offeredToTrash.end(), urls.begin(), urls.end());
        // Runs before a file is moved and gives a test a foothold in the middle of a batch, to
        // read the job's progress or ask for a stop.
        if (onTrash) onTrash();
        std::vector<fs::path> moved;
        for (const auto& url : urls) {
            // A refused file stays where it is and is missing from the answer. The pipeline has to
            // go by the answer when it marks a source as trashed.
            if (refused.contains(url.filename().string())) continue;
            // Made on first use, so the folder's existence alone tells that something was thrown
            // away.
            fs::create_directories(dir / "Trash");
            fs::rename(url, dir / "Trash" / url.filename());
            moved.push_back(url);
        }
        return moved;
    }

    // Starts a job sized to the number of offers and runs the pipeline under it. The job's id
    // stays in the member so a test can look up its progress and events afterwards. A stop token
    // made by default can't ask for a stop.
    std::expected<ImportTally, JobError> runOffers(std::vector<ImportOffer> offers, bool force = false,
                                                   bool allowTrash = true, std::stop_token stop = {}) {
        job = engine->jobs()->start("Adding books", static_cast<std::int64_t>(offers.size())).value();
        return pipeline.run(std::move(offers), job, force, allowTrash, 0, stop);
    }
    // The whole way from chosen paths: collect the files, group them into offers, run. Calibre
    // libraries found on the way are not imported, as just the book files are passed on.
    std::expected<ImportTally, JobError> run(const std::vector<fs::path>& chosen, bool force = false,
                                             bool allowTrash = true) {
        return runOffers(ImportPipeline::makeOffers(ImportPipeline::collectFiles(chosen).bookFiles), force,
                         allowTrash);
    }

    std::int64_t count(const std::string& sql, const Arguments& args = {}) {
        return importtest::count(*engine->database(), sql, args);
    }
    std::string text(const std::string& sql, const Arguments& args = {}) {
        return importtest::text(*engine->database(), sql, args);
    }
    // The import history, oldest first, so back() is the latest event. Each row is outcome, title,
    // detail and trashed flag as text, with a missing detail as "". In the tests below outcome 0
    // is a book added, 1 formats attached, 2 skipped and 3 failed.
    std::vector<std::vector<std::string>> events() {
        std::vector<std::vector<std::string>> rows;
        auto status = engine->database()->read([&](Connection& c) {
            return c.forEachRow("SELECT \"outcome\", \"title\", coalesce(\"detail\", '') AS \"detail\", \"trashed\" FROM "
                                "\"importEvents\" ORDER BY \"id\"",
                                {}, [&](const Row& row) -> DbResult<void> {
                                    rows.push_back({std::to_string(row.get<std::int64_t>("outcome").value()),
                                                    row.get<std::string>("title").value(),
                                                    row.get<std::string>("detail").value(),
                                                    std::to_string(row.get<std::int64_t>("trashed").value())});
                                    // An empty result means success and lets the query go on to
                                    // the next row.
                                    return {};
                                });
        });
        EXPECT_TRUE(status);
        return rows;
    }

    // Declared first for two reasons: the paths below are built from it, and members are destroyed
    // in reverse, so the folder outlives the engine that has its files open there.
    testsupport::TempDir dir;
    fs::path library = dir / "Library";
    fs::path in = dir / "in";
    std::optional<Engine> engine;
    ImportPipeline pipeline;
    // The job started last; each runOffers() replaces it.
    std::int64_t job = 0;
    std::vector<std::int64_t> coversChanged;
    std::vector<fs::path> offeredToTrash;
    // File names without their folder, compared in recycle().
    std::set<std::string> refused;
    std::function<void()> onTrash;
};

TEST_F(ImportRunTest, AfterARunTheFilesLieInPlaceAndTheCatalogKnowsThem) {
    TOMERY_REQUIRE_FIXTURES();
    put(in / "Dune.epub", epub("Dune", "Frank Herbert", "dune"));
    fs::copy_file(testsupport::sampleBook("moby-dick.epub"), in / "moby-dick.epub");
    fs::copy_file(testsupport::sampleKindleFile("sample-ncx.mobi"), in / "sample.mobi");
    put(in / "Report.pdf", pdf("Quarterly Report", "Ann Author"));
    put(in / "notes.txt", "plain text");
    // Taken before the import and compared afterwards, to show that sources are copied and not
    // moved.
    const auto sources = filesUnder(in);

    auto tally = run({in});
    ASSERT_TRUE(tally) << tally.error().message;
    EXPECT_EQ(tally->added, 5);
    EXPECT_EQ(tally->summary("Added"), "Added 5 books");
    EXPECT_EQ(tally->addedIDs.size(), 5u);

    // Every file at its place, each catalogued with its source's hash; no temporary file anywhere.
    const FolderStructure structure(engine->settings()->settings().value());
    auto status = engine->database()->read([&](Connection& c) {
        return c.forEachRow("SELECT f.\"path\", f.\"sourceHash\", b.\"sourceID\" FROM \"bookFiles\" f JOIN \"books\" b "
                            "ON b.\"id\" = f.\"bookID\"",
                            {}, [&](const Row& row) -> DbResult<void> {
                                const fs::path path = row.get<std::string>("path").value();
                                EXPECT_TRUE(fs::exists(path)) << path;
                                // The hash stored for the source is compared with that of the file
                                // in the library. They agree because a book chosen from disk is
                                // copied without a change.
                                EXPECT_EQ(row.get<std::optional<std::string>>("sourceHash").value(),
                                          ImportPipeline::fileHash(path).value());
                                EXPECT_TRUE(row.get<std::string>("sourceID").value().starts_with("added:"));
                                return {};
                            });
    });
    EXPECT_TRUE(status);
    EXPECT_EQ(count("SELECT count(*) FROM \"bookFiles\""), 5);
    EXPECT_TRUE(fs::exists(library / "Frank Herbert" / "Dune.epub"));
    EXPECT_TRUE(fs::exists(library / "Herman Melville" / "Moby-Dick.epub"));
    EXPECT_TRUE(fs::exists(library / "Ann Author" / "Quarterly Report.pdf"));
    // The Mobipocket sample gives a title but no author, and the text file gives neither. Missing
    // details turn into "Unknown Author" and "Untitled"; the file name "notes" is not used as a
    // title.
    EXPECT_EQ(filesUnder(library / "Unknown Author"), (std::vector<std::string>{"Untitled.txt", "libmobi ncx test.mobi"}));
    for (const auto& name : filesUnder(library)) EXPECT_EQ(name.find(".tomery-"), std::string::npos) << name;
    EXPECT_TRUE(engine->settings()->settings().value().value(SettingKeys::hasLibrary()));
    // Each of the five books has its own event, tied to the job that added it.
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\" WHERE \"outcome\" = 0 AND \"jobID\" = ?", {job}), 5);
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"id\" = ?", {job}), 5);
    EXPECT_EQ(filesUnder(in), sources);  // sources stay

    // A second run of the same files skips them all as the same files.
    auto again = run({in});
    ASSERT_TRUE(again);
    EXPECT_EQ(again->summary("Added"), "No new books · 5 duplicates skipped");
    const auto skipped = events();
    // The history still holds the five events of the first run, so the skipped ones are picked out
    // by their outcome.
    EXPECT_EQ(std::count_if(skipped.begin(), skipped.end(),
                            [](const auto& row) { return row[0] == "2" && row[2].starts_with("The same file as “"); }),
              5);
    EXPECT_TRUE(std::any_of(skipped.begin(), skipped.end(), [](const auto& row) {
        return row == std::vector<std::string>{"2", "Moby-Dick", "The same file as “Moby-Dick”", "0"};
    }));
}

TEST_F(ImportRunTest, NamesThatDifferOnlyInCaseAndFilesAlreadyOnDiskGetTheNextFreeName) {
    set(SettingKeys::matchByTitle(), false);
    // Matching by title is off, so the two books can't be taken for one. Both are added and
    // compete for one name in the author's folder.
    put(in / "a" / "Dune.epub", epub("Dune", "Frank Herbert", "one"));
    put(in / "b" / "DUNE.epub", epub("DUNE", "Frank Herbert", "two"));
    ASSERT_TRUE(run({in}));
    // The later book gets the number. It sorts first in the list because a capital "U" comes
    // before a small "u".
    EXPECT_EQ(filesUnder(library), (std::vector<std::string>{"Frank Herbert/DUNE (2).epub", "Frank Herbert/Dune.epub"}));

    // An AZW3 that lies in the library uncatalogued moves all three files of the next book to one free name.
    put(library / "Emma Person" / "Messiah.azw3", "stray");
    put(in / "c" / "Messiah.epub", epub("Messiah", "Emma Person", "m"));
    // A file with a Kindle extension but no readable details. It belongs to the book through its
    // name, and the title and author come from the EPUB beside it.
    put(in / "c" / "Messiah.azw3", importtest::mobi("not really a kindle book"));
    put(in / "c" / "Messiah.pdf", pdf("Messiah"));
    auto tally = run({in / "c"});
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->added, 1);
    EXPECT_EQ(filesUnder(library / "Emma Person"),
              (std::vector<std::string>{"Messiah (2).azw3", "Messiah (2).epub", "Messiah (2).pdf", "Messiah.azw3"}));
    // The stray file was neither overwritten nor taken into the book.
    EXPECT_EQ(testsupport::readFile(library / "Emma Person" / "Messiah.azw3"), "stray");
}

// The PDF is always added first. Under epubFirst the EPUB that comes later takes over as the main
// file, while firstAdded leaves the PDF in that role.
TEST_F(ImportRunTest, MoreFormatsOfAKnownBookAreAttachedAndTheMainFileFollowsTheOrder) {
    struct Case {
        MainFormatOrder order;
        const char* mainAfter;
    };
    for (const auto& c : {Case{MainFormatOrder::epubFirst, "Dune.epub"}, Case{MainFormatOrder::firstAdded, "Dune.pdf"}}) {
        SCOPED_TRACE(static_cast<int>(c.order));
        // Both cases share one fixture, so catalog and history are emptied in between, or the
        // second case would find its books already there.
        ASSERT_TRUE(engine->database()->write([](Connection& db) {
            return db.executeScript("DELETE FROM \"books\"; DELETE FROM \"importEvents\";");
        }));
        // The folders go as well. A file left in the library would push the next copy to a name
        // with "(2)" and spoil the expected file names.
        fs::remove_all(library);
        fs::remove_all(in);
        set(SettingKeys::mainFormatOrder(), c.order);
        put(in / "first" / "Dune.pdf", pdf("Dune", "Frank Herbert"));
        ASSERT_TRUE(run({in / "first"}));
        // count() returns the first number of a query, so it serves to fetch the id of the single
        // book.
        const auto id = count("SELECT \"id\" FROM \"books\"");

        // The offered AZW3 gives no details, the PDF names the book: both formats are added under the book's name.
        put(in / "second" / "Dune.epub", epub("Dune", "Frank Herbert", "e"));
        put(in / "second" / "Dune.azw3", importtest::mobi("not really a kindle book"));
        auto tally = run({in / "second"});
        ASSERT_TRUE(tally);
        EXPECT_EQ(tally->formatsAdded, 2);
        EXPECT_EQ(tally->summary("Added"), "No new books · 2 new formats");
        // Two formats of one offer make one event. The text names them in the format order and not
        // in the order the files were written.
        EXPECT_EQ(events().back(), (std::vector<std::string>{"1", "Dune", "Added EPUB, AZW3 to the book you have", "0"}));
        EXPECT_EQ(count("SELECT count(*) FROM \"bookFiles\" WHERE \"bookID\" = ?", {id}), 3);
        // The book's own path is its main file; the three files are listed separately in
        // bookFiles.
        EXPECT_EQ(fs::path(text("SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {id})).filename(), c.mainAfter);
        EXPECT_TRUE(fs::exists(library / "Frank Herbert" / "Dune.azw3"));
    }
}

// The second offer also brings an EPUB with different content. The book already has that format,
// so it is neither replaced nor named; just the AZW3 and the PDF are attached.
TEST_F(ImportRunTest, AnAttachNamesTheAddedFormatsInTheirOrder) {
    put(in / "a" / "Dune.epub", epub("Dune", "Frank Herbert", "e"));
    ASSERT_TRUE(run({in / "a"}));
    put(in / "b" / "Dune.pdf", pdf("Dune", "Frank Herbert"));
    put(in / "b" / "Dune.azw3", importtest::mobi("not really a kindle book"));
    put(in / "b" / "Dune.epub", epub("Dune", "Frank Herbert", "another edition"));
    set(SettingKeys::keepFilesUpdated(), false);
    auto tally = run({in / "b"});
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->formatsAdded, 2);
    // The files were written as PDF, AZW3, EPUB, so the text follows the format order and not the
    // order of arrival.
    EXPECT_EQ(events().back(), (std::vector<std::string>{"1", "Dune", "Added AZW3, PDF to the book you have", "0"}));
    EXPECT_EQ(filesUnder(library / "Frank Herbert"), (std::vector<std::string>{"Dune.azw3", "Dune.epub", "Dune.pdf"}));
}

TEST_F(ImportRunTest, DetailsAndCoversGoIntoCopiesOfOfferedEPUBsOnly) {
    TOMERY_REQUIRE_FIXTURES();
    const auto coverBytes = EPUBFile::readCover(testsupport::sampleBook("trees.epub")).value().value();
    const fs::path cover = put(in / "cover.jpg", coverBytes);
    BookMetadata details;
    details.title = "Dune Messiah";
    details.authors = {{"Frank Herbert", std::nullopt}};
    // Builds an offer as it would come from another library, with its own details, perhaps a
    // cover, and 1000 as the date added. The files carry different details from the offer, so a
    // test can tell which of the two ended up where.
    auto offer = [&](const std::string& name, std::vector<std::string> formats, std::optional<fs::path> coverURL) {
        ImportOffer o{"calibre:" + name, {}, details, coverURL, 1000.0};
        for (const auto& format : formats) {
            const fs::path file = in / name / ("book." + format);
            // The EPUB is titled "Old Title". Reading the title back from the library's copy
            // therefore shows whether the new details were written into it.
            put(file, format == "epub" ? epub("Old Title", "", name) : format == "pdf" ? pdf("Old") : "kindle " + name);
            o.files.push_back({format, file});
        }
        // A title of its own for each case, since all cases go into one catalog and would
        // otherwise match each other as the same book.
        o.details->title = "Dune Messiah " + name;
        return o;
    };
    // What is offered under which setting, and the state of the book afterwards.
    struct Case {
        const char* name;
        bool keepFilesUpdated;
        std::vector<std::string> formats;
        bool withCover;
        const char* coverFile;  // what lies beside the thumbnails
        // Ready when the offered picture could be used. Without one, an EPUB is left pending, as a
        // cover may still be made from the book itself, while the Mobipocket cases end with none.
        CoverState state;
        bool tagged;
        // True for the EPUB whose copy was not rewritten although the offer's details differ from
        // what it says inside. With keepFilesUpdated on the copy is rewritten instead, and the
        // Mobipocket books are never marked.
        bool outOfDate;
    };
    const fs::path notAnImage = put(in / "broken.jpg", "not an image");
    const std::vector<Case> cases = {
        {"tagged", true, {"epub", "pdf"}, true, "jpg", CoverState::ready, true, false},
        {"untagged", false, {"epub", "pdf"}, true, "jpg", CoverState::ready, false, true},
        {"epub without cover", true, {"epub"}, false, "", CoverState::pending, true, false},
        {"mobi with cover", true, {"mobi"}, true, "jpg", CoverState::ready, false, false},
        {"mobi without cover", true, {"mobi"}, false, "", CoverState::none, false, false},
        {"mobi with a broken cover", true, {"mobi"}, true, "broken", CoverState::none, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set(SettingKeys::keepFilesUpdated(), c.keepFilesUpdated);
        std::optional<fs::path> coverURL;
        if (c.withCover) coverURL = std::string(c.coverFile) == "broken" ? notAnImage : cover;
        // The list gathers over the whole fixture, so it is cleared to show the ids of this case
        // alone.
        coversChanged.clear();
        auto tally = runOffers({offer(c.name, c.formats, coverURL)});
        ASSERT_TRUE(tally && tally->added == 1);
        const auto id = tally->addedIDs.front();
        EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"id\" = ?", {id}), static_cast<int>(c.state));
        EXPECT_EQ(count("SELECT \"fileOutOfDate\" FROM \"books\" WHERE \"id\" = ?", {id}), c.outOfDate ? 1 : 0);
        // The date the offer brought is kept instead of the time of the import. It is cast because
        // count() reads whole numbers and the offer gives 1000.0.
        EXPECT_EQ(count("SELECT CAST(\"addedAt\" AS INTEGER) FROM \"books\" WHERE \"id\" = ?", {id}), 1000);
        EXPECT_EQ(fs::exists(engine->coversFolder() / (std::to_string(id) + ".jpg")), c.state == CoverState::ready);
        // The change is reported for each offer that came with a cover, also when the picture
        // turned out to be broken.
        EXPECT_EQ(coversChanged, c.withCover ? std::vector<std::int64_t>{id} : std::vector<std::int64_t>{});
        if (c.formats.front() == "epub") {
            const auto stored = EPUBFile::readEmbedded(text("SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {id}));
            ASSERT_TRUE(stored);
            // An untagged copy still has the title the source had.
            EXPECT_EQ(*stored->title, c.tagged ? "Dune Messiah " + std::string(c.name) : "Old Title");
        }
    }

    // A book chosen from disk is copied byte for byte.
    put(in / "disk" / "Plain.epub", epub("Plain", "Ann Author", "plain"));
    // This offer has no details of its own, so there is nothing to write into the copy, and its
    // cover is left pending.
    auto tally = run({in / "disk"});
    ASSERT_TRUE(tally);
    const auto path = text("SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {tally->addedIDs.front()});
    EXPECT_EQ(testsupport::readFile(path), testsupport::readFile(in / "disk" / "Plain.epub"));
    EXPECT_EQ(count("SELECT \"coverState\" FROM \"books\" WHERE \"id\" = ?", {tally->addedIDs.front()}), 0);
}

TEST_F(ImportRunTest, OnlyVerifiedSourcesOutsideTheLibraryAndCalibreGoToTheTrash) {
    set(SettingKeys::trashOriginals(), true);
    // Four sources, each with its own fate: Dune goes, Kept is offered but refused, Emma already
    // lies inside the library, and B lies below a Calibre database.
    const fs::path dune = put(in / "Dune.epub", epub("Dune", "Frank Herbert", "dune"));
    const fs::path kept = put(in / "Kept.epub", epub("Kept", "Ann Author", "kept"));
    const fs::path inside = put(library / "incoming" / "Emma.epub", epub("Emma", "Jane Austen", "emma"));
    put(in / "cal" / "metadata.db", "");
    const fs::path calibre = put(in / "cal" / "A" / "B.epub", epub("B", "Bee Author", "b"));
    refused.insert("Kept.epub");

    // The offers are made straight from the paths. Collecting the files first could report the
    // Calibre library in place of its book, and the check under test would not be reached.
    auto tally = runOffers(ImportPipeline::makeOffers({dune, kept, inside, calibre}));
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->added, 4);
    std::sort(offeredToTrash.begin(), offeredToTrash.end());
    // Refusing Kept happens in the Trash, so it is on this list; the two protected sources are not
    // even offered.
    EXPECT_EQ(offeredToTrash, (std::vector<fs::path>{dune, kept}));
    EXPECT_FALSE(fs::exists(dune));
    EXPECT_TRUE(fs::exists(dir / "Trash" / "Dune.epub"));
    EXPECT_TRUE(fs::exists(kept) && fs::exists(inside) && fs::exists(calibre));
    auto rows = events();
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
    // Sorted by title, with the trashed flag last. Dune alone has 1: a refused source counts as
    // still there.
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{
                        {"0", "B", "", "0"}, {"0", "Dune", "", "1"}, {"0", "Emma", "", "0"}, {"0", "Kept", "", "0"}}));

    // With force, or from a caller that disallows it, nothing is offered to the Trash.
    offeredToTrash.clear();
    const fs::path again = put(in / "more" / "Other.epub", epub("Other", "Ann Author", "other"));
    // The forced run may use the Trash but must not. The second run isn't forced and finds a
    // duplicate, and here the caller's own "no" keeps the source in place.
    ASSERT_TRUE(run({in / "more"}, true, true));
    ASSERT_TRUE(run({in / "more"}, false, false));
    EXPECT_TRUE(offeredToTrash.empty());
    EXPECT_TRUE(fs::exists(again));
}

TEST_F(ImportRunTest, ASourceOrLibraryThatCantBeResolvedStaysOutOfTheTrash) {
    // A folder that is a link to itself: nothing below it resolves.
    fs::create_symlink("loop", dir / "loop");
    // Should the book be offered by mistake, the fake Trash passes it over. It would otherwise try
    // to move a path that can't be resolved, and the exception would hide the real failure.
    refused.insert("Book.epub");
    const fs::path kept = put(in / "Kept.epub", epub("Kept", "Ann Author", "kept"));
    // Whether a source lies inside the library can't be decided when either side doesn't resolve.
    // In both cases the answer must be to keep the file.
    const std::vector<std::pair<std::string, std::pair<fs::path, fs::path>>> cases = {
        {"source", {dir / "loop" / "Book.epub", library}},
        {"library", {kept, dir / "loop" / "Library"}},
    };
    for (const auto& [what, paths] : cases) {
        std::vector<ImportEventDraft> drafts(1);
        // Called directly, with no import around it. The number beside the paths says which draft
        // they belong to, and so which one gets marked as trashed.
        pipeline.trashOriginals({{0, {paths.first.string()}}}, paths.second, drafts);
        EXPECT_TRUE(offeredToTrash.empty()) << what;
        EXPECT_FALSE(drafts[0].trashed) << what;
    }
    EXPECT_TRUE(fs::exists(kept));
    // A source that resolves, outside the library, still goes.
    std::vector<ImportEventDraft> drafts(1);
    // Shows that the silence above came from the paths that don't resolve, and not from a call
    // that does nothing at all.
    pipeline.trashOriginals({{0, {kept.string()}}}, library, drafts);
    EXPECT_EQ(offeredToTrash, std::vector<fs::path>{kept});
    EXPECT_TRUE(drafts[0].trashed);
}

TEST_F(ImportRunTest, FailuresOfSingleOffersAndOfTheRun) {
    // A file where the author's folder should be fails that book with the system's message.
    put(library / "Frank Herbert", "a file");
    // Two ways to fail: Dune can be read but finds no folder to go to, and Book can't be read at
    // all.
    put(in / "Dune.epub", epub("Dune", "Frank Herbert", "dune"));
    const fs::path vanished = put(in / "Book.epub", epub("Book", "Ann Author", "book"));
    auto offers = ImportPipeline::makeOffers({in / "Dune.epub", vanished});
    // Removed after the offers were made, as when a file disappears between choosing and
    // importing.
    fs::remove(vanished);
    auto tally = runOffers(offers);
    ASSERT_TRUE(tally);
    // Single failures don't fail the run. Book comes first although it was offered second, because
    // reading happens for the batch before anything is copied.
    ASSERT_EQ(tally->failed.size(), 2u);
    EXPECT_TRUE(tally->failed[0].starts_with("Book: Book.epub couldn’t be read: No such file or directory"))
        << tally->failed[0];
    EXPECT_TRUE(tally->failed[1].starts_with("Dune: The folder “" + (library / "Frank Herbert").string() +
                                             "” couldn’t be made: "))
        << tally->failed[1];
    // Just the file that stood in the way is left, with no copy of either book.
    EXPECT_EQ(filesUnder(library), (std::vector<std::string>{"Frank Herbert"}));
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\" WHERE \"outcome\" = 3"), 2);

    // A library folder that can't be made fails the run before any offer is read.
    set(SettingKeys::libraryLocation(), (library / "Frank Herbert" / "Library").string());
    // The library would have to lie below a plain file, so it can't be made, and the run returns
    // an error instead of a tally.
    auto failed = runOffers(ImportPipeline::makeOffers({in / "Dune.epub"}));
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().message.find("couldn’t be made"), std::string::npos);
    // Still the two events from before: a run that ends this early writes nothing into the
    // history.
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\""), 2);
}

// Seventy books make batches of 32, 32 and 6. The Trash step comes in each batch, which lets the
// test look at the job, and later stop it, at a known point.
TEST_F(ImportRunTest, BatchesOf32ReportProgressAndACancelKeepsFinishedBatches) {
    set(SettingKeys::trashOriginals(), true);
    std::vector<fs::path> files;
    for (int i = 0; i < 70; ++i)
        files.push_back(put(in / ("Book " + std::to_string(i) + ".epub"),
                            epub("Book " + std::to_string(i), "Ann Author", std::to_string(i))));
    std::vector<std::int64_t> seen;  // the job's completed count when each batch reaches the Trash
    // The job member is set before the pipeline runs, so the query finds the right row each time.
    onTrash = [&] { seen.push_back(count("SELECT \"completed\" FROM \"jobs\" WHERE \"id\" = ?", {job})); };
    auto tally = runOffers(ImportPipeline::makeOffers(files));
    ASSERT_TRUE(tally);
    // A batch is counted as completed after its Trash step: the first sees 0, the second 32, the
    // third 64, and 70 is reached at the end.
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 32, 64}));
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"id\" = ?", {job}), 70);
    EXPECT_EQ(tally->added, 70);

    // A stop after the first batch: that batch stays whole, the run ends cancelled.
    files.clear();
    // Forty books leave 8 for a second batch, the part that must not be imported after the stop.
    for (int i = 0; i < 40; ++i)
        files.push_back(put(in / "next" / ("Next " + std::to_string(i) + ".epub"),
                            epub("Next " + std::to_string(i), "Bo Author", "n" + std::to_string(i))));
    std::stop_source stop;
    // The stop arrives while the first batch is being finished. It must not tear that batch apart;
    // it takes effect before the next one begins.
    onTrash = [&] { stop.request_stop(); };
    auto cancelled = runOffers(ImportPipeline::makeOffers(files), false, true, stop.get_token());
    ASSERT_FALSE(cancelled);
    // A cancelled run comes back as an error with this flag, which tells it from a run that
    // failed.
    EXPECT_TRUE(cancelled.error().cancelled);
    // Books, events and progress all say 32, so a cancelled run leaves the three in agreement.
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"author\" = 'Bo Author'"), 32);
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\" WHERE \"jobID\" = ?", {job}), 32);
    EXPECT_EQ(count("SELECT \"completed\" FROM \"jobs\" WHERE \"id\" = ?", {job}), 32);
}

TEST_F(ImportRunTest, CopiesTheCatalogCantRecordAreTakenBackOut) {
    put(in / "a" / "Dune.epub", epub("Dune", "Frank Herbert", "dune"));
    ASSERT_TRUE(run({in / "a"}));
    // The trigger makes the catalog refuse each new file row. It is set after the first import, so
    // Dune is already a known book the PDF can be attached to.
    ASSERT_TRUE(engine->database()->write([](Connection& c) {
        return c.executeScript("CREATE TRIGGER \"refuse\" BEFORE INSERT ON \"bookFiles\" "
                               "BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    }));
    // An attached PDF whose row is refused, and the new books of the same batch after it.
    const fs::path attached = put(in / "b" / "Dune.pdf", pdf("Dune", "Frank Herbert"));
    const fs::path emma = put(in / "b" / "Emma.epub", epub("Emma", "Jane Austen", "emma"));
    put(in / "b" / "Emma.pdf", pdf("Emma"));
    auto tally = run({in / "b"});
    // A catalog that won't store is a failure of the whole run and not of a single offer.
    ASSERT_FALSE(tally);
    EXPECT_NE(tally.error().message.find("refused"), std::string::npos);
    // Both the attached PDF and the copies of the new book are gone, while the file that was
    // catalogued before stays.
    EXPECT_EQ(filesUnder(library), (std::vector<std::string>{"Frank Herbert/Dune.epub"}));
    EXPECT_TRUE(fs::exists(attached) && fs::exists(emma));
    EXPECT_EQ(count("SELECT count(*) FROM \"books\""), 1);

    // New books alone: saving them fails, their copies go.
    fs::remove(attached);
    ASSERT_FALSE(run({in / "b"}));
    EXPECT_EQ(filesUnder(library), (std::vector<std::string>{"Frank Herbert/Dune.epub"}));
}

TEST_F(ImportRunTest, ANewBookNeverTakesOverTheRowOfAPathTheCatalogHolds) {
    // A missing book still names the place the new Dune would get.
    const std::string held = (library / "Frank Herbert" / "Dune.epub").string();
    // Puts a row into the catalog with no file behind it. Its title differs from the new book's,
    // so the two can meet through the path alone.
    ImportedBook missing{held, {1, 1}, {}};
    missing.metadata.title = "Old Dune";
    ASSERT_TRUE(engine->books()->insertMetadata({missing}, 5));
    ASSERT_TRUE(engine->database()->write([](Connection& c) {
        // The read state serves as a marker. A new book that took over this row would show 2
        // instead of 0.
        return c.execute("UPDATE \"books\" SET \"isMissing\" = 1, \"readState\" = 2");
    }));
    const auto old = count("SELECT \"id\" FROM \"books\"");

    put(in / "Dune.epub", epub("Dune", "Frank Herbert", "dune"));
    auto tally = run({in});
    ASSERT_TRUE(tally && tally->added == 1);
    EXPECT_NE(tally->addedIDs.front(), old);
    // Nothing on disk has the plain name. The number comes from the path the catalog still holds,
    // which the missing book can claim again if its file returns.
    EXPECT_EQ(text("SELECT \"path\" FROM \"books\" WHERE \"id\" = ?", {tally->addedIDs.front()}),
              (library / "Frank Herbert" / "Dune (2).epub").string());
    EXPECT_EQ(text("SELECT \"title\" FROM \"books\" WHERE \"id\" = ?", {old}), "Old Dune");
    EXPECT_EQ(count("SELECT \"readState\" FROM \"books\" WHERE \"id\" = ?", {tally->addedIDs.front()}), 0);
}

TEST_F(ImportRunTest, OutsideDetailsKeepEveryFileInsideTheLibrary) {
    set(SettingKeys::folderStructure(), std::string(LibrarySettings::defaultFolderStructure));
    std::string longName;
    // Two bytes for each letter make 600 bytes, far over what a file name may hold.
    for (int i = 0; i < 300; ++i) longName += "ü";
    std::vector<ImportOffer> offers;
    int n = 0;
    for (const std::string& name : std::vector<std::string>{"..", ".", ".hidden", ".tomery-x", "a/b", longName}) {
        BookMetadata details;
        details.title = name;
        details.authors = {{name, std::nullopt}};
        details.seriesName = name;
        details.seriesIndex = 1;
        ++n;
        // Each file gets a number as part of its content, so no two of the six are the same file.
        const fs::path file = put(in / ("b" + std::to_string(n) + ".epub"), epub("x", "y", std::to_string(n)));
        offers.push_back({"calibre:" + std::to_string(n), {{"epub", file}}, details, std::nullopt, std::nullopt});
    }
    // Forced, so that no offer is skipped or merged as a duplicate and all six have to find a
    // place.
    auto tally = runOffers(offers, true);
    ASSERT_TRUE(tally);
    EXPECT_EQ(tally->added, 6);
    const auto placed = filesUnder(library);
    EXPECT_EQ(placed.size(), 6u);
    for (const auto& name : placed)
        for (const auto& part : fs::path(name)) EXPECT_FALSE(part.string().starts_with(".")) << name;
    // Looks one level above the library: a name with ".." that worked its way out would show up as
    // a further entry beside these three.
    std::set<std::string> top;
    for (const auto& entry : fs::directory_iterator(dir.path())) top.insert(entry.path().filename().string());
    EXPECT_EQ(top, (std::set<std::string>{"Library", "data", "in"}));
}

namespace {

using testsupport::noise;
using testsupport::SmallDisk;

// An EPUB whose cover is the sample book's JPEG.
std::string epubWithCover(const std::string& title) {
    // Kept for the whole process, so the sample is read once however many books are made.
    static const std::string cover = EPUBFile::readCover(testsupport::sampleBook("trees.epub")).value().value();
    return epub(title, "Ann Author", title, cover);
}

// Lists folders with nothing at all in them. The root has to exist, since the iterator throws on a
// missing one.
std::vector<std::string> emptyFoldersUnder(const fs::path& root) {
    std::vector<std::string> empty;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_directory() && fs::is_empty(entry.path())) empty.push_back(entry.path().string());
    return empty;
}

}  // namespace

// A full library disk fails the books that don't fit with the system's reason and leaves no part of a copy and no
// empty book folder behind.
TEST_F(ImportRunTest, AFullLibraryDiskFailsTheBooksThatDontFitWithTheRealReason) {
    const SmallDisk disk(dir / "small", "600k");
    if (!disk.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
    const auto small = disk.folder / "Library";
    set(SettingKeys::libraryLocation(), small.string());
    std::vector<fs::path> files;
    // Eight books with 150,000 bytes of noise each come to 1.2 MB, twice the size of the disk, so
    // they can't all fit. Each has its own author and thus its own folder, which makes a folder
    // left behind by a failed copy visible.
    for (int i = 0; i < 8; ++i)
        files.push_back(put(in / ("Big " + std::to_string(i) + ".epub"),
                            epub("Big " + std::to_string(i), "Author " + std::to_string(i),
                                 noise(150'000, static_cast<unsigned>(i)))));
    auto tally = run(files);
    ASSERT_TRUE(tally) << tally.error().message;
    // The copies run side by side, so which of them fit (if any) varies.
    ASSERT_FALSE(tally->failed.empty());
    // Each book ends up in exactly one of the two counts.
    EXPECT_EQ(tally->added + static_cast<std::int64_t>(tally->failed.size()), 8);
    for (const auto& failure : tally->failed) {
        // The text must be the system's reason for a full disk and not a general input or output
        // error, which would send the user looking for a broken disk.
        EXPECT_NE(failure.find("No space left on device"), std::string::npos) << failure;
        EXPECT_EQ(failure.find("Input/output error"), std::string::npos) << failure;
    }
    EXPECT_EQ(emptyFoldersUnder(small), std::vector<std::string>{}) << "a failed copy leaves no folder";
    EXPECT_EQ(static_cast<std::int64_t>(filesUnder(small).size()), tally->added) << "and no part of a copy";
    // The history gives the same reason as the tally, once for each book that failed.
    EXPECT_EQ(count("SELECT count(*) FROM \"importEvents\" WHERE \"outcome\" = 3 AND \"detail\" LIKE "
                    "'%No space left on device%'"),
              static_cast<std::int64_t>(tally->failed.size()));
}

// A catalog whose disk is full ends the import failed with the reason and the books it couldn't add; no copy of
// them stays in the library.
TEST_F(ImportRunTest, AFullCatalogDiskEndsTheJobFailedWithTheReasonAndTheBooksLeftOut) {
    const SmallDisk disk(dir / "catalogdisk", "2m");
    if (!disk.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
    // Guards the list below, which the engine's callback fills and the test reads. Both are
    // declared before the engine, so they outlive it.
    std::mutex mutex;
    std::vector<JobEnd> ends;
    Engine::Setup s;
    s.folder = disk.folder / "data";
    s.jobEnded = [&](const JobEnd& end) {
        std::lock_guard lock(mutex);
        ends.push_back(end);
    };
    auto opened = Engine::open(s);
    ASSERT_TRUE(opened) << opened.error().description();
    Engine full = std::move(*opened);
    // The library lies on the ordinary disk. Copying works, and what fails is recording the books
    // in the catalog.
    const auto other = dir / "Other Library";
    ASSERT_TRUE(full.settings()->set(SettingKeys::libraryLocation(), other.string()).wait());
    // No thumbnails and no callbacks: the run below doesn't allow the Trash, and these books have
    // no cover to report.
    ImportPipeline onFull{full.books(), full.settings(), nullptr, full.files(), {}, {}, full.jobs()};
    std::vector<fs::path> files;
    for (int i = 0; i < 40; ++i)
        files.push_back(put(in / ("Book " + std::to_string(i) + ".epub"),
                            epub("Book " + std::to_string(i), "Ann Author", noise(2'000, static_cast<unsigned>(i)))));
    // Run through the job runner and not just started, because how the job's end is reported and
    // stored is what this test is about.
    auto ran = full.jobs()->run("Adding books", 40, [&](std::int64_t id, std::stop_token stop) -> JobResult {
        disk.fill();  // the disk fills once the job is under way
        auto tally = onFull.run(ImportPipeline::makeOffers(files), id, false, false, 0, stop);
        // Passing the error on makes the job end as failed, with the pipeline's message as its
        // detail.
        if (!tally) return std::unexpected(tally.error());
        return std::optional<std::string>("Added " + std::to_string(tally->added));
    });
    // Counted before there is room again, to compare at the end.
    const auto jobsThen = importtest::count(*full.database(), "SELECT count(*) FROM \"jobs\"");
    disk.makeRoom();
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(ends.size(), 1u);
        EXPECT_EQ(ends[0].outcome, JobEnd::Outcome::failed);
        // The detail gives the reason first, then how many books were left out, then their names.
        const auto detail = ends[0].detail.value_or("");
        EXPECT_TRUE(detail.starts_with("No space left on device. 40 books weren’t added: “Book 0.epub”")) << detail;
    }
    EXPECT_EQ(filesUnder(other), std::vector<std::string>{}) << "no copy stays in the library";
    // The ending itself couldn't be stored then; once there is room it is written, with no other job to carry it.
    (void)ran;
    const auto jobState = [&] {
        return importtest::count(*full.database(), "SELECT \"state\" FROM \"jobs\" WHERE \"title\" = 'Adding books'");
    };
    // The stored ending is waited for at most 500 times 20 ms, ten seconds. The lock was released
    // with the block above, so a callback isn't held up meanwhile.
    for (int i = 0; i < 500 && jobState() == static_cast<std::int64_t>(JobState::running); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(jobState(), static_cast<std::int64_t>(JobState::failed));
    // The same number of jobs as before, so the ending was written by itself and not along with a
    // new job.
    EXPECT_EQ(importtest::count(*full.database(), "SELECT count(*) FROM \"jobs\""), jobsThen);
    EXPECT_TRUE(importtest::text(*full.database(), "SELECT \"detail\" FROM \"jobs\" WHERE \"title\" = 'Adding books'")
                    .starts_with("No space left on device. 40 books weren’t added"));
    full.stop();
}

// Thumbnails that couldn't be written when the books went in (their disk was full) are made at the next launch.
TEST_F(ImportRunTest, CoversThatCouldntBeWrittenAreMadeAtTheNextLaunch) {
    // The test opens engines of its own on another data folder, so the fixture's is put away
    // first; TearDown copes with the empty member.
    engine->stop();
    engine.reset();
    const fs::path data = dir / "second data";
    // Just the folder for thumbnails is on the small disk. The catalog beside it has room, so the
    // books go in while their covers can't.
    const SmallDisk covers(data / "Covers", "256k");
    if (!covers.mounted) GTEST_SKIP() << "can't mount a small disk here (needs root)";
    covers.fill();
    std::vector<fs::path> files;
    for (int i = 0; i < 6; ++i)
        files.push_back(put(in / ("Covered " + std::to_string(i) + ".epub"), epubWithCover("Covered " + std::to_string(i))));
    // Opens the same data folder each time, which stands for launching the program again. It uses
    // EXPECT because ASSERT can't be used in a function that returns a value.
    const auto open = [&] {
        Engine::Setup s;
        s.folder = data;
        auto opened = Engine::open(s);
        EXPECT_TRUE(opened) << opened.error().description();
        return opened ? std::optional<Engine>(std::move(*opened)) : std::nullopt;
    };
    const auto ready = [](Engine& e) {
        return importtest::count(*e.database(), "SELECT count(*) FROM \"books\" WHERE \"coverState\" = 1");
    };
    {
        auto first = open();
        ASSERT_TRUE(first);
        ASSERT_TRUE(first->settings()->set(SettingKeys::libraryLocation(), library.string()).wait());
        // The import is over when this returns, so the counts below need no waiting.
        first->adder()->add(files);
        EXPECT_EQ(importtest::count(*first->database(), "SELECT count(*) FROM \"books\""), 6);
        // None is marked ready, so a thumbnail that couldn't be written isn't recorded as made.
        // That leaves it to be found at the next launch.
        EXPECT_EQ(ready(*first), 0);
        first->stop();
    }
    covers.makeRoom();
    auto next = open();
    ASSERT_TRUE(next);
    // Covers are made in the background after opening, so the test looks every 20 ms for at most
    // ten seconds. A timeout shows in the check that follows.
    for (int i = 0; i < 500 && ready(*next) < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(ready(*next), 6);
    auto ids = next->books()->managedBookIDs().value();
    // The catalog's word isn't enough: the picture must really be there for each book.
    for (const auto id : ids) EXPECT_TRUE(fs::exists(CoverThumbnails(data / "Covers").fileFor(id))) << id;
    next->stop();
}

// Books that went in are said to have gone in, also when their covers can't be recorded then (the catalog refuses
// the covers' job, as a full disk does): the covers wait for a later run.
TEST_F(ImportRunTest, AnImportWhoseCoversCantBeRecordedStillSaysItsBooksWentIn) {
    auto blocked = engine->database()->write([](Connection& c) {
        // Refuses the covers' job alone. The job that adds the books is stored in the same table
        // and must still go through.
        return c.executeScript("CREATE TRIGGER \"noCovers\" BEFORE INSERT ON \"jobs\" WHEN new.\"title\" = "
                               "'Making covers' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    });
    ASSERT_TRUE(blocked) << blocked.error().description();
    std::vector<fs::path> files;
    for (int i = 0; i < 3; ++i)
        files.push_back(put(in / ("Shown " + std::to_string(i) + ".epub"), epubWithCover("Shown " + std::to_string(i))));
    engine->adder()->add(files);
    // State and detail are joined into one text, so a single query checks that the job ended well
    // and what it said.
    EXPECT_EQ(importtest::text(*engine->database(), "SELECT \"state\" || ' ' || \"detail\" FROM \"jobs\" WHERE "
                                                    "\"title\" = 'Adding books'"),
              "1 Added 3 books");
    EXPECT_EQ(count("SELECT count(*) FROM \"books\" WHERE \"coverState\" = 0"), 3) << "the covers wait";
}

// Two catalogs never share a library folder: the first one to add books there marks it as its own, and a second
// catalog's import into it fails without writing a file there, for as long as the first catalog is there.
TEST_F(ImportRunTest, TwoCatalogsNeverShareALibraryFolder) {
    put(in / "a" / "Emma.epub", epub("Emma", "Jane Austen", "emma"));
    ASSERT_TRUE(run({in / "a"}));
    // The state of the folder that the second catalog's attempt must leave as it is.
    const auto before = filesUnder(library);

    Engine::Setup s;
    s.folder = dir / "second";
    auto opened = Engine::open(s);
    ASSERT_TRUE(opened) << opened.error().description();
    // The second engine has its own data folder and runs while the first is still open, so both
    // catalogs exist at the same time.
    Engine second = std::move(*opened);
    ASSERT_TRUE(second.settings()->set(SettingKeys::libraryLocation(), library.string()).wait());
    ImportPipeline other{second.books(), second.settings(), nullptr, second.files(), {}, {}, second.jobs()};
    put(in / "b" / "Emma.epub", epub("Emma", "Jane Austen", "another emma"));
    const auto job2 = second.jobs()->start("Adding books", 1).value();
    // The second catalog knows nothing of the first one's Emma, so its duplicate check can't stop
    // this. The owner mark has to.
    auto refused = other.run(ImportPipeline::makeOffers({in / "b" / "Emma.epub"}), job2, false, false, 0, {});
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message.find("belongs to the Tomery library in"), std::string::npos)
        << refused.error().message;
    EXPECT_EQ(filesUnder(library), before) << "no “Emma (2).epub” beside the first catalog's book";

    // Its own folder takes the book; the first catalog goes on adding to its folder.
    ASSERT_TRUE(second.settings()->set(SettingKeys::libraryLocation(), (dir / "Second Library").string()).wait());
    EXPECT_TRUE(other.run(ImportPipeline::makeOffers({in / "b" / "Emma.epub"}), job2, false, false, 0, {}));
    // The second catalog never had its folder pattern changed, so the default applies, with a
    // folder for the title below the author's.
    EXPECT_EQ(filesUnder(dir / "Second Library"), std::vector<std::string>{"Jane Austen/Emma/Emma.epub"});
    // Asked for by name, since filesUnder() leaves the mark out of its list.
    EXPECT_TRUE(fs::exists(dir / "Second Library" / ".tomery.owner")) << "marked as the second catalog's";
    put(in / "c" / "Persuasion.epub", epub("Persuasion", "Jane Austen", "p"));
    // The refused attempt hasn't changed who owns the first folder.
    EXPECT_TRUE(run({in / "c"}));
    second.stop();
}
