// Placing 10,000 books by the default naming pattern: plain letters (ASCII folding) on, against off.
#include "BenchSupport.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"

#include <cstdio>
#include <string>
#include <vector>

using tomery::libraryfs::FolderStructure;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;

namespace {

// Titles and authors in several scripts, every title distinct.
std::vector<BookMetadata> sampleBooks(int count) {
    // The 20 words and 7 authors mix names that ASCII folding has to change with plain English
    // ones, which it can leave as they are.
    const std::vector<std::string> words = {"Harbour", "Lights", "Été", "Straße", "Мир", "Война", "東京", "物語",
                                            "Ελλάδα", "Ναυς", "Café", "Noël", "Ørsted", "Smörgås", "İstanbul",
                                            "Sea", "River", "Night", "Λόγος", "Жизнь"};
    const std::vector<std::string> authors = {"Ann Author", "Émile Zola", "Лев Толстой", "村上 春樹",
                                              "Νίκος Καζαντζάκης", "Søren Kierkegaard", "José Saramago"};
    std::vector<BookMetadata> books;
    books.reserve(count);
    for (int i = 0; i < count; ++i) {
        BookMetadata b;
        // The three words advance at different speeds, every book, every 7 and every 49, and the
        // number at the end keeps titles distinct. Book 50 takes words 10, 7 and 1: "Café 物語
        // Lights 50".
        b.title = words[i % words.size()] + " " + words[(i / 7) % words.size()] + " " +
                  words[(i / 49) % words.size()] + " " + std::to_string(i);
        b.authors = {BookAuthor(authors[i % authors.size()])};
        // One book in three has a series, so the pattern's series and index parts are met both
        // filled and empty. As i is a multiple of 3 here, the index is 1, 4, 7 or 10; book 3 is
        // number 4 of "Lights Saga".
        if (i % 3 == 0) {
            b.seriesName = words[(i / 3) % words.size()] + " Saga";
            b.seriesIndex = (i % 12) + 1;
        }
        books.push_back(std::move(b));
    }
    return books;
}

// Adds up the lengths of the placed names and tests the sum afterwards, so the compiler can't drop
// the calls as unused. Only the loop is timed.
double placesPerSecond(const FolderStructure& structure, const std::vector<BookMetadata>& books) {
    std::size_t sink = 0;
    bench::Stopwatch watch;
    for (const auto& b : books) sink += structure.place(b, "/library").baseName.size();
    const double seconds = watch.seconds();
    if (sink == 0) std::puts("");
    return books.size() / seconds;
}

}  // namespace

int main() {
    const auto books = sampleBooks(10000);
    const FolderStructure plain("{author}/{series}/{index} - {title}", true, 0);
    // Differs from `plain` in the folding flag alone, so the gap between the rates is the cost of
    // folding.
    const FolderStructure asIs("{author}/{series}/{index} - {title}", false, 0);

    // The transform is made once per thread; make it before timing.
    bench::Stopwatch setup;
    FolderStructure::plainASCII("Été");
    std::printf("making the ASCII transform: %.1f ms\n", setup.seconds() * 1000);

    const double baseline = placesPerSecond(asIs, books);
    // The order matters: the first pass with folding meets the names new, and the second repeats
    // the same books to show what having seen them before is worth.
    const double cold = placesPerSecond(plain, books);
    const double warm = placesPerSecond(plain, books);
    std::printf("10,000 books, default pattern\n");
    bench::printRatio("place, plain letters off (baseline)", baseline, baseline, "books/s");
    bench::printRatio("place, plain letters on, first pass", cold, baseline, "books/s");
    bench::printRatio("place, plain letters on, names seen before", warm, baseline, "books/s");
    return 0;
}
