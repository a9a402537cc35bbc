// The import's stages on their own: offers from chosen files, the tally's line, planning, free places, placing a
// file and carrying out a plan.
#include "ImportBooks.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"
#include "LibraryFS/Files/FreeNames.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "Metadata/TextTools.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>

#include <sys/stat.h>

using namespace tomery::libraryfs;
using tomery::catalog::DuplicateIndex;
using tomery::catalog::ImportEventDraft;
using tomery::catalog::ImportOutcome;
using tomery::catalog::MainFormatOrder;
using tomery::metadata::BookMetadata;
using testsupport::TempDir;
namespace fs = std::filesystem;

namespace {

using Prepared = ImportPipeline::Prepared;

// Paths are printed relative to the test's own folder, so the expected lists hold whatever the
// temporary folder is called. The order is kept, so comparing the result also checks the order of
// the paths.
std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& root) {
    std::vector<std::string> result;
    for (const auto& path : paths) result.push_back(path.lexically_relative(root).string());
    return result;
}

std::vector<std::string> described(const std::vector<ImportOffer>& offers, const fs::path& root) {
    std::vector<std::string> result;
    for (const auto& offer : offers) {
        std::string line;
        for (const auto& file : offer.files)
            line += (line.empty() ? "" : " ") + file.format + ":" + file.url.lexically_relative(root).string();
        result.push_back(line);
    }
    return result;
}

// A prepared offer with a real title and author, one file per format, each with the given hash.
Prepared prepared(const std::string& title, const std::string& author,
                  const std::vector<std::pair<std::string, std::string>>& formatsAndHashes) {
    // The offer's files and the candidate's files are filled in step: entry i of both lists stands
    // for the same file, with its path in one and its hash in the other. Code that merges two
    // prepared offers has to keep the lists that way.
    Prepared p;
    p.title = title;
    p.details.title = title;
    p.details.authors = {{author, std::nullopt}};
    p.candidate.title = title;
    p.candidate.author = author;
    p.candidate.titleIsReal = true;
    // Built from the title instead of drawn at random, as makeOffers does, so two calls with the
    // same arguments give the same offer.
    p.offer.sourceID = "added:" + title;
    for (const auto& [format, hash] : formatsAndHashes) {
        // The path is made up and no such file exists. That is enough for planning and choosing
        // places; the tests that read or copy files put real paths in.
        p.offer.files.push_back({format, "/in/" + title + "." + format});
        p.candidate.files.push_back({format, hash});
    }
    return p;
}

}  // namespace

TEST(ImportPipelineTest, ChosenFilesAndFoldersBecomeOffers) {
    TempDir dir;
    const fs::path in = dir / "in";
    // "F/A.epub" and "F/A.EPUB" must be two separate files for the expected list to hold, so the
    // test needs a file system that tells letter case apart.
    for (const char* name : {"F/A.epub", "F/A.EPUB", "F/a.mobi", "one/Book.epub", "two/Book.pdf", "F/notes.TXT",
                             "F/cover.jpg", "F/.tomery-1234.epub", "F/.hidden.epub", "F/sub/deep/b.pdf",
                             "F/sub/deep/b.azw3", "F/sub/deep/b.txt", "F/sub/deep/b.epub", "F/sub/deep/b.azw",
                             "F/sub/deep/b.mobi", "F/sub/cal/lib/metadata.db", "F/sub/cal/lib/x/in.epub",
                             "Calibre/metadata.db", "Calibre/a/b.epub", ".lone.epub"})
        testsupport::writeFile(in / name, "x");

    // The choices mix a folder that is walked to its full depth, single files, a Calibre library,
    // a path that doesn't exist and a hidden file. The missing path simply drops out. The hidden
    // ".lone.epub" is taken because it was chosen itself, while "F/.hidden.epub", merely found in
    // a folder, is left out.
    const auto collected = ImportPipeline::collectFiles(
        {in / "F", in / "one/Book.epub", in / "two/Book.pdf", in / "Calibre", in / "nothing-here", in / ".lone.epub"});
    // Choices keep the order they were made in, and what a folder holds is sorted within it. The
    // sort goes by character code, so "A.EPUB" comes before "A.epub". The cover picture is still
    // in the list at this stage; makeOffers is what drops it.
    EXPECT_EQ(names(collected.bookFiles, in),
              (std::vector<std::string>{"F/A.EPUB", "F/A.epub", "F/a.mobi", "F/cover.jpg", "F/notes.TXT",
                                        "F/sub/deep/b.azw", "F/sub/deep/b.azw3", "F/sub/deep/b.epub",
                                        "F/sub/deep/b.mobi", "F/sub/deep/b.pdf", "F/sub/deep/b.txt", "one/Book.epub",
                                        "two/Book.pdf", ".lone.epub"}));
    // A folder with a metadata.db is reported whole, both when chosen and when met on the way
    // down. Its books, "x/in.epub" and "a/b.epub", are therefore missing from the list above.
    EXPECT_EQ(names(collected.calibreLibraries, in), (std::vector<std::string>{"F/sub/cal/lib", "Calibre"}));

    // Both lists hold paths relative to the input folder; the offers are written the way
    // described() prints them.
    struct Case {
        std::vector<std::string> chosen;
        std::vector<std::string> offers;
    };
    // Files in one folder whose names match without extension and letter case make one book:
    // "A.epub" and "a.mobi" join, while "Book" in two folders stays two books. Of two files with
    // the same format the first chosen is kept, so "A.EPUB" goes. The six formats of "b" are
    // chosen out of order and must come back in the fixed one.
    const std::vector<Case> cases = {
        {{"F/A.epub", "F/A.EPUB", "F/a.mobi"}, {"epub:F/A.epub mobi:F/a.mobi"}},
        {{"one/Book.epub", "two/Book.pdf"}, {"epub:one/Book.epub", "pdf:two/Book.pdf"}},
        {{"F/notes.TXT", "F/cover.jpg", "F/.tomery-1234.epub"}, {"txt:F/notes.TXT"}},
        {{"F/sub/deep/b.txt", "F/sub/deep/b.pdf", "F/sub/deep/b.azw", "F/sub/deep/b.mobi", "F/sub/deep/b.azw3",
          "F/sub/deep/b.epub"},
         {"epub:F/sub/deep/b.epub azw3:F/sub/deep/b.azw3 mobi:F/sub/deep/b.mobi azw:F/sub/deep/b.azw "
          "pdf:F/sub/deep/b.pdf txt:F/sub/deep/b.txt"}},
        {{".lone.epub"}, {"epub:.lone.epub"}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> urls;
        for (const auto& name : c.chosen) urls.push_back(in / name);
        const auto offers = ImportPipeline::makeOffers(urls);
        EXPECT_EQ(described(offers, in), c.offers) << c.chosen.front();
        for (const auto& offer : offers) {
            EXPECT_TRUE(offer.sourceID.starts_with("added:"));
            // The prefix "added:" has 6 characters and the generated part 36 more.
            EXPECT_EQ(offer.sourceID.size(), 6u + 36u);
            // Cutting off the six prefix characters and raising the rest to upper case must change
            // nothing, which shows that the generated part holds no lower-case letters.
            EXPECT_EQ(offer.sourceID, "added:" + tomery::metadata::text::toUpper(offer.sourceID.substr(6)));
            // A file chosen from disk brings nothing but itself. Details, a cover and a date are
            // for offers from elsewhere, like the "calibre:" ones the run tests build.
            EXPECT_FALSE(offer.details || offer.coverURL || offer.addedAt);
        }
    }
    // The same path offered twice gets two ids, so an id can't be worked out from the path or used
    // to recognise a file.
    EXPECT_NE(ImportPipeline::makeOffers({in / "F/A.epub"})[0].sourceID,
              ImportPipeline::makeOffers({in / "F/A.epub"})[0].sourceID);
}

TEST(ImportPipelineTest, TheSummaryLine) {
    // ICU's default locale belongs to the whole process. It is saved here and put back at the end,
    // or later tests in the same process would run under the one set below.
    const icu::Locale before = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    // The thousands separator in "1,204" depends on the locale, so the test fixes it.
    icu::Locale::setDefault(icu::Locale("en_US"), status);
    // Makes n failure lines in reverse: failed(5) runs from "e: gone" down to "a: gone". The
    // expected texts start with "a", so the summary has to sort the lines itself.
    auto failed = [](int n) {
        std::vector<std::string> lines;
        for (int i = n; i > 0; --i) lines.push_back(std::string(1, static_cast<char>('a' + i - 1)) + ": gone");
        return lines;
    };
    struct Case {
        ImportTally tally;
        const char* verb;
        const char* line;
    };
    // The first three numbers are books added, formats added and duplicates skipped. With no book
    // added the line opens with "No new books" if there is something else to tell, and with "Added
    // 0 books" if there isn't. Three failures are spelled out and the rest counted, so five give
    // "and 2 more".
    const std::vector<Case> cases = {
        {{0, 0, 0, {}, {}, {}}, "Added", "Added 0 books"},
        {{1, 0, 0, {}, {}, {}}, "Added", "Added 1 book"},
        {{0, 0, 2, {}, {}, {}}, "Added", "No new books · 2 duplicates skipped"},
        {{3, 1, 2, {}, {}, {}}, "Added", "Added 3 books · 1 new format · 2 duplicates skipped"},
        {{0, 2, 1, {}, {}, {}}, "Imported", "No new books · 2 new formats · 1 duplicate skipped"},
        {{1204, 0, 0, {}, {}, {}}, "Added", "Added 1,204 books"},
        {{2, 0, 0, failed(1), {}, {}}, "Imported", "Imported 2 books · 1 couldn’t be added: a: gone"},
        {{0, 0, 0, failed(5), {}, {}}, "Added",
         "No new books · 5 couldn’t be added: a: gone; b: gone; c: gone; and 2 more"},
    };
    // EXPECT and not ASSERT: a failing case doesn't leave the test, so the locale below is
    // restored in any event.
    for (const auto& c : cases) EXPECT_EQ(c.tally.summary(c.verb), c.line);
    icu::Locale::setDefault(before, status);
}

TEST(ImportPipelineTest, FilesAreOrderedByTheMainFormatOrder) {
    // Makes a fresh offer for each case, because orderFiles sorts in place. The starting order,
    // pdf lit epub azw3, matches none of the expected ones, so leaving the files alone can't pass.
    auto offer = [] {
        return ImportOffer{"s", {{"pdf", "/b.pdf"}, {"lit", "/b.lit"}, {"epub", "/b.epub"}, {"azw3", "/b.azw3"}},
                           std::nullopt, std::nullopt, std::nullopt};
    };
    // Within one offer no file was there earlier, so firstAdded gives the same order as epubFirst;
    // the two part ways once a book is already in the catalog. A format the order doesn't rank,
    // "lit", goes last.
    const std::vector<std::pair<MainFormatOrder, std::string>> cases = {
        {MainFormatOrder::azw3First, "azw3 epub pdf lit"},
        {MainFormatOrder::epubFirst, "epub azw3 pdf lit"},
        {MainFormatOrder::firstAdded, "epub azw3 pdf lit"},
    };
    for (const auto& [order, expected] : cases) {
        std::vector<ImportOffer> offers{offer()};
        ImportPipeline::orderFiles(offers, order);
        std::string formats;
        for (const auto& file : offers[0].files) formats += (formats.empty() ? "" : " ") + file.format;
        EXPECT_EQ(formats, expected);
    }
}

TEST(ImportPipelineTest, PlanningDecidesEachOfferAgainstTheCatalogAndTheRun) {
    // The catalog holds Dune (id 7) as an EPUB with hash h-epub.
    auto catalogIndex = [] {
        // A new index for each case, since planning a batch adds to the index it is given. The
        // last case also compares a used index with a fresh one.
        DuplicateIndex index;
        Prepared dune = prepared("Dune", "Frank Herbert", {{"epub", "h-epub"}});
        index.add({7, "Dune", "/lib/Frank Herbert/Dune.epub", {"epub"}}, dune.candidate);
        return index;
    };
    // One planning run: a batch, the rules, and what must come out as plans, history events and
    // skipped count.
    struct Case {
        const char* name;
        std::vector<Prepared> batch;
        // The flags go by position. The first is force, which lets duplicates in as new books. The
        // second turns attaching to a known book into skipping, as the "attach the missing format"
        // and "skip policy" cases show with the same batch. An empty list means the defaults.
        ImportPipeline::Rules rules;
        // Formats are listed for an attach, and for a new book when the batch holds more than one
        // offer, where merging is the point.
        std::string plans;   // "new -1", "attach 7 pdf", …
        std::vector<ImportEventDraft> events;
        std::int64_t skipped;
    };
    Prepared unreadable = prepared("Gone", "Some One", {{"epub", ""}});
    // A file that couldn't be read has no hash, which is not the same as the empty hash prepared()
    // stored, so the value is cleared.
    unreadable.candidate.files[0].hash.reset();
    unreadable.failure = "Gone.epub couldn’t be read: No such file or directory";
    const std::vector<std::string> dunePDF = {"/in/Dune.pdf"};
    // The hash counts before the names: "Other Title" by "Nobody" is the file of Dune because both
    // have h-epub. An event names book 7 when the match is in the catalog, but no book when it is
    // in the batch, where Emma has just a temporary id. Its hash list is filled where book 7
    // already has the offered format, and stays empty where the skip policy leaves out a PDF it
    // lacks.
    const std::vector<Case> cases = {
        {"new", {prepared("Emma", "Jane Austen", {{"epub", "h1"}})}, {}, "new -1", {}, 0},
        {"attach the missing format",
         {prepared("Dune", "Frank Herbert", {{"pdf", "h-pdf"}})}, {}, "attach 7 pdf", {}, 0},
        {"skip policy",
         {prepared("Dune", "Frank Herbert", {{"pdf", "h-pdf"}})}, {false, true, true}, "",
         {{ImportOutcome::skipped, "Dune", "Same title and author as “Dune”", dunePDF, 7, {}, false}}, 1},
        {"nothing missing",
         {prepared("Dune", "Frank Herbert", {{"epub", "h-other"}})}, {false, true, true}, "",
         {{ImportOutcome::skipped, "Dune", "Same title and author as “Dune”", {"/in/Dune.epub"}, 7, {"h-other"},
           false}},
         1},
        {"the same file",
         {prepared("Other Title", "Nobody", {{"epub", "h-epub"}})}, {}, "",
         {{ImportOutcome::skipped, "Other Title", "The same file as “Dune”", {"/in/Other Title.epub"}, 7,
           {"h-epub"}, false}},
         1},
        {"merged within the batch",
         {prepared("Emma", "Jane Austen", {{"epub", "h1"}}), prepared("Emma", "Jane Austen", {{"pdf", "h2"}})},
         {false, true, true}, "new -1 epub pdf", {}, 0},
        {"the same file twice in a batch",
         {prepared("Emma", "Jane Austen", {{"epub", "h1"}}), prepared("Copy", "X Y", {{"epub", "h1"}})}, {},
         "new -1 epub",
         {{ImportOutcome::skipped, "Copy", "The same file as “Emma”", {"/in/Copy.epub"}, std::nullopt, {}, false}},
         1},
        {"force", {prepared("Dune", "Frank Herbert", {{"epub", "h-epub"}}), prepared("Dune", "Frank Herbert", {{"epub", "h-epub"}})},
         {true, false, true}, "new -1 epub; new -2 epub", {}, 0},
        {"unreadable", {unreadable}, {}, "",
         {{ImportOutcome::failed, "Gone", unreadable.failure, {"/in/Gone.epub"}, std::nullopt, {}, false}}, 0},
    };
    for (const auto& c : cases) {
        auto index = catalogIndex();
        // New books get temporary ids counting down from -1, so they can't be mistaken for a
        // catalog id such as 7. The caller holds the counter and planBatch moves it on.
        std::int64_t nextTemp = -1;
        std::vector<ImportEventDraft> events;
        ImportTally tally;
        // Index, counter, events and tally are all changed by the call. The returned plans cover
        // only what is to be copied; skipped and failed offers leave their trace in the events and
        // the tally.
        const auto plans = ImportPipeline::planBatch(c.batch, index, nextTemp, c.rules, events, tally);
        std::string described;
        for (const auto& plan : plans) {
            if (!described.empty()) described += "; ";
            // A plan is either a new book or an attach, so whatever isn't the first can be read as
            // the second below.
            if (const auto* made = std::get_if<ImportPipeline::NewBook>(&plan)) {
                described += "new " + std::to_string(made->temp);
                if (c.batch.size() > 1)
                    for (const auto& file : made->prepared.offer.files) described += " " + file.format;
                // A merge has to extend both lists. "Emma" merged from an EPUB and a PDF must have
                // two files and two hashes, or a hash would stand beside the wrong file.
                EXPECT_EQ(made->prepared.offer.files.size(), made->prepared.candidate.files.size());
            } else {
                const auto& attach = std::get<ImportPipeline::Attach>(plan);
                described += "attach " + std::to_string(attach.known.id);
                for (const auto& file : attach.files) described += " " + file.format;
            }
        }
        EXPECT_EQ(described, c.plans) << c.name;
        EXPECT_EQ(events, c.events) << c.name;
        EXPECT_EQ(tally.skipped, c.skipped) << c.name;
        // The name is a plain character pointer, so one side is made a string to compare the text
        // and not the addresses.
        EXPECT_EQ(tally.failed.size(), c.name == std::string("unreadable") ? 1u : 0u) << c.name;
        if (c.name == std::string("unreadable")) {
            EXPECT_EQ(tally.failed[0], "Gone: " + *unreadable.failure);
            // An offer that failed leaves the index as it was, so a readable copy of the same book
            // later in the run isn't taken for a duplicate.
            EXPECT_EQ(index, catalogIndex());
        }
    }
}

TEST(ImportPipelineTest, TemporaryIdsRunOnAcrossBatchesAndAnEarlierBatchsBookIsNotMergedInto) {
    DuplicateIndex index;
    std::int64_t nextTemp = -1;
    std::vector<ImportEventDraft> events;
    ImportTally tally;
    std::vector<Prepared> first;
    // Thirty-two different books use up the ids -1 to -32. Each has its own title and hash, so
    // none is merged or skipped.
    for (int i = 0; i < 32; ++i) first.push_back(prepared("Book " + std::to_string(i), "Ann Author", {{"epub", "h" + std::to_string(i)}}));
    EXPECT_EQ(ImportPipeline::planBatch(first, index, nextTemp, {}, events, tally).size(), 32u);
    // Index and counter are carried over from the first batch, which is why "Fresh" gets -33 and
    // not -1.
    const auto second = ImportPipeline::planBatch(
        {prepared("Fresh", "Ann Author", {{"epub", "hx"}}), prepared("Book 0", "Ann Author", {{"pdf", "hp"}})},
        index, nextTemp, {}, events, tally);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_EQ(std::get<ImportPipeline::NewBook>(second[0]).temp, -33);
    // Book 0 is still unsaved under -1 from the first batch: its PDF becomes a book of its own.
    EXPECT_EQ(std::get<ImportPipeline::NewBook>(second[1]).temp, -34);
    // Neither batch skipped or failed anything; a plan that goes ahead writes no event at this
    // stage.
    EXPECT_TRUE(events.empty());
}

TEST(ImportPipelineTest, PlacesAreFreeOfTheRunTheDiskAndLetterCase) {
    TempDir dir;
    const fs::path library = dir / "Library";
    // With this pattern a book's folder is just its author's name, so all the books below meet in
    // one folder.
    const FolderStructure structure("{author}", false, 0);
    // Shared by all the calls below. placePlan adds the names it hands out, so the order of the
    // calls matters to the numbers expected.
    std::unordered_set<std::string> taken;
    // Files are added to the offer alone. The candidate's list stays empty, and choosing a place
    // works without it.
    auto newPlan = [](const std::string& title, std::vector<std::string> formats) {
        Prepared p = prepared(title, "Frank Herbert", {});
        for (const auto& format : formats) p.offer.files.push_back({format, "/in/x." + format});
        return ImportPipeline::Plan{ImportPipeline::NewBook{-1, p}};
    };
    const auto dune = ImportPipeline::placePlan(newPlan("Dune", {"epub"}), structure, library, taken);
    EXPECT_EQ(dune.place, (BookPlace{library / "Frank Herbert", "Dune"}));
    // Nothing has been written to disk yet, so the clash comes from the name the first call took.
    // "Dune" and "DUNE" count as one name, which keeps the books apart on file systems that ignore
    // letter case too.
    const auto upper = ImportPipeline::placePlan(newPlan("DUNE", {"epub"}), structure, library, taken);
    EXPECT_EQ(upper.place.baseName, "DUNE (2)");

    // An AZW3 already on disk (in another letter case) moves all three formats of the book to one free name.
    testsupport::writeFile(library / "Frank Herbert" / "Messiah.AZW3", "x");
    // The EPUB and the PDF would fit under "Messiah", but a book's formats share one base name, so
    // a single clash moves them all.
    const auto messiah = ImportPipeline::placePlan(newPlan("Messiah", {"epub", "azw3", "pdf"}), structure, library, taken);
    EXPECT_EQ(messiah.place.baseName, "Messiah (2)");
    // The name of each format is reserved, not just that of the first, so a later book can't land
    // on this PDF.
    EXPECT_TRUE(taken.contains(nameKey((library / "Frank Herbert" / "Messiah (2).pdf").string())));

    // A path some book row holds counts as taken too (the run seeds the set with the catalog's paths).
    taken.insert(nameKey((library / "Frank Herbert" / "Children.epub").string()));
    EXPECT_EQ(ImportPipeline::placePlan(newPlan("Children", {"epub"}), structure, library, taken).place.baseName,
              "Children (2)");

    // Attached formats go beside the main file under its name.
    testsupport::writeFile(library / "Frank Herbert" / "Heretics.pdf", "x");
    Prepared offered = prepared("Heretics", "Frank Herbert", {});
    // The stray "Heretics.pdf" holds the name beside the main file, so the new PDF gets "Heretics
    // (2)". The main file keeps its name, and from then on the base names of the two differ.
    const auto attach = ImportPipeline::placePlan(
        ImportPipeline::Attach{{9, "Heretics", (library / "Frank Herbert" / "Heretics.epub").string(), {"epub"}},
                               offered, {{"pdf", "/in/h.pdf"}}, {std::nullopt}},
        structure, library, taken);
    EXPECT_EQ(attach.place, (BookPlace{library / "Frank Herbert", "Heretics (2)"}));
}

TEST(ImportPipelineTest, OutsideDetailsNeverPlaceAFileOutsideTheLibrary) {
    TempDir dir;
    const fs::path library = dir / "Library";
    std::string longName;
    // The letter takes two bytes in UTF-8, so the name is 600 bytes long. A cut that counted 255
    // letters would still leave 510 bytes.
    for (int i = 0; i < 300; ++i) longName += "é";
    const FolderStructure structure(std::string(tomery::catalog::LibrarySettings::defaultFolderStructure), false, 0);
    std::unordered_set<std::string> taken;
    for (const std::string& text : std::vector<std::string>{"..", ".", ".hidden", ".tomery-x", "a/b", "../../etc", longName}) {
        Prepared p = prepared(text, text, {});
        // The same text goes into title, author and series, so it reaches the folders of the
        // default pattern as well as the file name.
        p.details.seriesName = text;
        p.details.seriesIndex = 1;
        p.offer.files.push_back({"epub", "/in/x.epub"});
        const auto placed = ImportPipeline::placePlan(ImportPipeline::NewBook{-1, p}, structure, library, taken);
        const fs::path file = placed.place.file("epub");
        // Normalising first folds any ".." inside the path. What lies outside the library then
        // shows as a relative path that starts with "..", and an empty one means the two paths
        // can't be related at all.
        const auto relative = file.lexically_normal().lexically_relative(library);
        EXPECT_FALSE(relative.empty() || relative.string().starts_with("..")) << text << " -> " << file;
        // Each folder and the file name are checked separately: a leading dot would hide the file,
        // and ".tomery-" marks temporary files. The 255 bytes include the extension, since the
        // last part is the whole file name.
        for (const auto& part : relative) {
            EXPECT_FALSE(part.string().starts_with(".")) << text << " -> " << file;
            EXPECT_LE(part.string().size(), 255u) << text;
        }
    }
}

TEST(ImportPipelineTest, PlacingAFileNeverReplacesAndLeavesNoTemporaryFile) {
    TempDir dir;
    const fs::path source = importtest::put(dir / "in" / "Dune.epub", importtest::epub("Dune", "Frank Herbert"));
    const auto hash = ImportPipeline::fileHash(source).value();
    const ImportOffer::File file{"epub", source};
    // Searches the whole test folder, the input included, so a temporary file is found wherever it
    // was left.
    auto leftovers = [&] {
        int count = 0;
        for (const auto& entry : fs::recursive_directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with(".tomery-")) ++count;
        return count;
    };

    // The folder "Library/A" doesn't exist yet; placing the file makes it. The last argument asks
    // for the copy to be checked against the hash.
    const auto placed = ImportPipeline::placeFile(file, dir / "Library" / "A" / "Dune.epub", hash, true);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_TRUE(placed->verified);
    EXPECT_EQ(placed->info.sourceHash, hash);
    EXPECT_EQ(placed->info.stamp.size, static_cast<std::int64_t>(fs::file_size(source)));

    struct Case {
        const char* name;
        fs::path destination;
        std::string message;
    };
    // Two obstacles: a plain file where a folder is needed, and a file that already holds the
    // target's name.
    testsupport::writeFile(dir / "Library" / "Blocked", "a file where the folder should be");
    testsupport::writeFile(dir / "Library" / "B" / "Taken.epub", "mine");
    const std::vector<Case> cases = {
        {"a file where the folder should be", dir / "Library" / "Blocked" / "Dune.epub", "couldn’t be made: "},
        {"the target exists", dir / "Library" / "B" / "Taken.epub",
         "“Taken.epub” couldn’t be put in place: an item with that name already exists"},
    };
    for (const auto& c : cases) {
        const auto failed = ImportPipeline::placeFile(file, c.destination, hash, true);
        ASSERT_FALSE(failed) << c.name;
        // Searched for inside the error, because the first message goes on with the system's own
        // reason.
        EXPECT_NE(failed.error().find(c.message), std::string::npos) << failed.error();
    }
    // The existing file keeps its content, so the copy was refused and not written over it.
    EXPECT_EQ(testsupport::readFile(dir / "Library" / "B" / "Taken.epub"), "mine");
    // Counted after one success and two failures: the temporary file must be gone in both
    // outcomes.
    EXPECT_EQ(leftovers(), 0);

    // A copy whose hash differs from the offered one is placed but not verified; without verifying nothing is.
    EXPECT_FALSE(ImportPipeline::placeFile(file, dir / "Library" / "C" / "x.epub", std::string(64, '0'), true)->verified);
    EXPECT_FALSE(ImportPipeline::placeFile(file, dir / "Library" / "C" / "y.epub", hash, false)->verified);
    // An empty file is no error and has a hash like any other, here that of zero bytes.
    EXPECT_EQ(ImportPipeline::fileHash(importtest::put(dir / "empty", "")).value(),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(ImportPipelineTest, APlanThatFailsPartWayTakesItsCopiesBackOut) {
    TempDir dir;
    const fs::path epub = importtest::put(dir / "in" / "Dune.epub", importtest::epub("Dune", "Frank Herbert"));
    const fs::path library = dir / "Library";
    Prepared p = prepared("Dune", "Frank Herbert", {});
    // The EPUB can be copied, while the PDF was never written. The plan must fail as a whole
    // although one of its files is fine.
    p.offer.files = {{"epub", epub}, {"pdf", dir / "in" / "vanished.pdf"}};
    // No hashes are given, so the failure can't come from a hash that doesn't match. There is one
    // entry for each file, in the offer's order.
    p.candidate.files = {{"epub", std::nullopt}, {"pdf", std::nullopt}};
    const BookPlace place{library / "Frank Herbert", "Dune"};

    const auto made = ImportPipeline::execute(ImportPipeline::NewBook{-1, p}, place, {});
    ASSERT_TRUE(std::holds_alternative<ImportPipeline::Failed>(made));
    // A failed plan carries its history event ready made. The event lists all the files offered,
    // not just the one that failed; the detail names that one.
    const auto& event = std::get<ImportPipeline::Failed>(made).event;
    EXPECT_EQ(event.outcome, ImportOutcome::failed);
    EXPECT_EQ(event.title, "Dune");
    EXPECT_EQ(event.sources, p.offer.sourcePaths());
    EXPECT_NE(event.detail->find("vanished.pdf"), std::string::npos);

    // The same two files as an attach to a known book, since that path has to take its copies back
    // as well.
    const auto attached = ImportPipeline::execute(
        ImportPipeline::Attach{{4, "Dune", (place.folder / "Dune.azw3").string(), {"azw3"}}, p, p.offer.files,
                               {std::nullopt, std::nullopt}},
        place, {});
    ASSERT_TRUE(std::holds_alternative<ImportPipeline::Failed>(attached));

    // Sources untouched, nothing of the book left in the library.
    EXPECT_TRUE(fs::exists(epub));
    // Gathers regular files only, so an emptied folder would go unnoticed here; the full disk test
    // of the import run looks for those.
    std::vector<std::string> left;
    if (fs::exists(library))
        for (const auto& entry : fs::recursive_directory_iterator(library))
            if (entry.is_regular_file()) left.push_back(entry.path().string());
    // The message is built only when the check fails, so front() isn't called on an empty list.
    EXPECT_TRUE(left.empty()) << left.front();
}

TEST(ImportPipelineTest, ACalibreLibraryIsAFolderAboveHoldingItsDatabase) {
    TempDir dir;
    // An empty database will do, because the check goes by the file's presence and not its
    // content.
    testsupport::writeFile(dir / "Calibre" / "metadata.db", "");
    testsupport::writeFile(dir / "Calibre" / "Author" / "Book (1)" / "b.epub", "");
    EXPECT_TRUE(ImportPipeline::isInCalibreLibrary(dir / "Calibre" / "Author" / "Book (1)" / "b.epub"));
    EXPECT_TRUE(ImportPipeline::isInCalibreLibrary(dir / "Calibre" / "b.epub"));
    EXPECT_FALSE(ImportPipeline::isInCalibreLibrary(dir / "Elsewhere" / "b.epub"));
    // The path's own name doesn't count: it takes a folder above that really holds a metadata.db,
    // and this one holds none.
    EXPECT_FALSE(ImportPipeline::isInCalibreLibrary(dir / "metadata.db"));
}

// A pipe or a device under a book's name is never offered, chosen or found in a folder (reading one blocks or never
// ends); a link to a regular file is, and so is one whose kind can't be told (its read says why it fails).
TEST(ImportPipelineTest, OnlyRegularFilesAreOffered) {
    TempDir dir;
    const fs::path in = dir / "in";
    testsupport::writeFile(in / "F/good.epub", "x");
    ASSERT_EQ(::mkfifo((in / "F/pipe.epub").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", in / "F/zero.epub");
    fs::create_symlink(in / "F/good.epub", in / "F/linked.epub");
    fs::create_symlink(in / "F/gone.epub", in / "F/dangling.epub");

    // Both links with a readable name stay in the list, the dangling one too, since a folder does
    // contain it. The pipe and the link to the device are gone.
    EXPECT_EQ(names(ImportPipeline::collectFiles({in / "F"}).bookFiles, in),
              (std::vector<std::string>{"F/dangling.epub", "F/good.epub", "F/linked.epub"}));
    // Chosen by itself, a dangling link counts as a path that doesn't exist and drops out, unlike
    // when a folder is walked. The rest keep the order of choice.
    EXPECT_EQ(names(ImportPipeline::collectFiles({in / "F/pipe.epub", in / "F/zero.epub", in / "F/linked.epub",
                                                  in / "F/dangling.epub", in / "F/good.epub"})
                        .bookFiles,
                    in),
              (std::vector<std::string>{"F/linked.epub", "F/good.epub"}));
}

// A Mobipocket book or a PDF cut short is refused with the reason, whole ones are read: a Mobipocket file needs its
// whole record table, every record it names inside the file and a first text record that decodes; a PDF must open.
TEST(ImportPipelineTest, BooksCutShortFailWithTheirReason) {
    TOMERY_REQUIRE_FIXTURES();
    TempDir dir;
    // The name becomes the file's name and also starts the expected message, since a failure names
    // the file it is about.
    struct Case {
        std::string name;
        std::string bytes;
        std::string failure;  // empty: read
    };
    std::vector<Case> cases;
    const std::string cut = " can’t be read: the file is cut short";
    // Each sample is offered whole, cut to half, short of its last 64 bytes, and as its first 120
    // bytes. The third still has its full record table, so the loss shows only against the
    // records. In the last even the table is cut: after the 78-byte header 42 bytes remain, room
    // for five entries of 8 bytes.
    for (const char* sample : {"sample-cp1252.mobi", "sample-ncx.mobi", "sample-unicode-uncompressed.mobi",
                               "sample-obfuscated-fonts.mobi"}) {
        const std::string whole = testsupport::readFile(testsupport::sampleKindleFile(sample));
        const std::string stem = fs::path(sample).stem().string();
        cases.push_back({stem + ".azw3", whole, ""});
        cases.push_back({stem + "-half.azw3", whole.substr(0, whole.size() / 2), stem + "-half.azw3" + cut});
        cases.push_back({stem + "-most.mobi", whole.substr(0, whole.size() - 64), stem + "-most.mobi" + cut});
        cases.push_back({stem + "-head.azw3", whole.substr(0, 120), stem + "-head.azw3" + cut});
    }
    // A first text record whose first code reaches back before any text: compressed text that doesn't decode.
    std::string broken = testsupport::readFile(testsupport::sampleKindleFile("sample-ncx.mobi"));
    // Reads a four-byte number stored with its highest byte first, as the record table has it. The
    // bytes go through unsigned char because a plain char may be negative from 0x80 up and would
    // spoil the sum.
    const auto at = [&](std::size_t i) {
        return static_cast<std::size_t>(static_cast<unsigned char>(broken[i]) << 24 |
                                        static_cast<unsigned char>(broken[i + 1]) << 16 |
                                        static_cast<unsigned char>(broken[i + 2]) << 8 |
                                        static_cast<unsigned char>(broken[i + 3]));
    };
    // The record table starts at byte 78, and its first entry points to record 0, which opens with
    // the compression type. The two bytes written below have the intended meaning in PalmDOC text
    // alone, so a sample packed otherwise must stop the test.
    ASSERT_EQ(static_cast<unsigned char>(broken[at(78) + 1]), 2u);  // PalmDOC compression
    // Byte 86 is the second table entry, so this is record 1, the first text record. In PalmDOC,
    // 0x80 0x08 is a copy code: the lower 14 bits are 8, which means distance 8 >> 3 = 1 and
    // length (8 & 7) + 3 = 3. It asks for three bytes from one byte back, where there is no text
    // yet.
    broken[at(86)] = '\x80';
    broken[at(86) + 1] = '\x08';
    cases.push_back({"broken.mobi", broken, "broken.mobi" + cut});
    const std::string pdf = importtest::pdf("A Title", "An Author");
    cases.push_back({"whole.pdf", pdf, ""});
    cases.push_back({"half.pdf", pdf.substr(0, pdf.size() / 2),
                     "half.pdf can’t be read: it isn’t a PDF that opens (it may be cut short)"});

    for (const auto& c : cases) {
        const fs::path file = dir / c.name;
        testsupport::writeFile(file, c.bytes);
        const auto offers = ImportPipeline::makeOffers({file});
        // Checked before offers[0] is used below; an empty list ends the test instead of being
        // read past its end.
        ASSERT_EQ(offers.size(), 1u);
        const auto prepared = ImportPipeline::prepare(offers[0], "en");
        // Preparing reports an unreadable file through the failure field. A book that was read has
        // none, which value_or turns into the empty text the case expects.
        EXPECT_EQ(prepared.failure.value_or(""), c.failure) << c.name;
    }
}
