// Tagging a 100 MB EPUB (update: copy beside, tag, replace; tag: in place) against a plain copy of the same file.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "BenchSupport.hpp"
#include "Metadata/EPUBTagger.hpp"

namespace fs = std::filesystem;
using tomery::metadata::BookAuthor;
using tomery::metadata::BookMetadata;
using tomery::metadata::EPUBTagger;

namespace {

// Builds a stored ZIP book in a per-process temporary folder, then times rounds that each copy it,
// update it and tag it. `crc32`, `u16` and `u32` supply checksums and little-endian fields to
// `writeBook`, which streams the entries and gathers the central directory in memory to append at
// the end. One book file serves all rounds, so a round starts from what the one before left, and
// `details` varies the title and series index. The plain copy is the baseline of both printed
// ratios.
std::uint32_t crc32(std::string_view data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            // Eight shifts for each table index, low bit first. Index 128 shifts down to 1 in
            // seven steps, and the eighth turns it into 0xEDB88320, so that is `table[128]`.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    // Starting from all ones makes leading zero bytes count. Empty data skips the loop and the
    // final XOR gives 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (const unsigned char byte : data) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

void u16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
// Low half first, so the signature 0x04034b50 comes out as the bytes 50 4B 03 04, whatever the
// byte order of the machine.
void u32(std::string& out, std::uint32_t v) {
    u16(out, v & 0xFFFF);
    u16(out, v >> 16);
}

// A stored-only EPUB: mimetype, container, package, `images` entries of 1 MiB random bytes.
void writeBook(const fs::path& path, int images) {
    std::vector<std::pair<std::string, std::string>> entries;
    // EPUB wants this entry first and stored, so that the type sits at a fixed place: 30 header
    // bytes plus the 8 of the name put it at byte 38.
    entries.emplace_back("mimetype", "application/epub+zip");
    entries.emplace_back("META-INF/container.xml",
                         R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container">)"
                         R"(<rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)");
    std::string manifest, spine;
    // The fixed seed gives the same book on every run.
    std::mt19937_64 random(42);
    for (int i = 0; i < images; ++i) {
        std::string bytes(1 << 20, '\0');
        // The size, 1,048,576, is a multiple of 8, so the last `memcpy` ends exactly at the end of
        // the string.
        for (std::size_t k = 0; k < bytes.size(); k += 8) {
            const std::uint64_t v = random();
            std::memcpy(bytes.data() + k, &v, 8);
        }
        const std::string name = "Images/i" + std::to_string(i) + ".jpg";
        manifest += "<item id=\"i" + std::to_string(i) + "\" href=\"" + name + "\" media-type=\"image/jpeg\"/>";
        entries.emplace_back("OEBPS/" + name, std::move(bytes));
    }
    entries.emplace_back("OEBPS/Text/t.xhtml", "<html><body><p>Text.</p></body></html>");
    // Comes after the images because the loop above has to finish the manifest first. The hrefs in
    // it are relative to OEBPS/, which is why the entry names carry that prefix and the hrefs
    // don't.
    entries.emplace_back(
        "OEBPS/content.opf",
        R"(<?xml version="1.0"?><package xmlns="http://www.idpf.org/2007/opf" version="3.0" unique-identifier="u">)"
        R"(<metadata xmlns:dc="http://purl.org/dc/elements/1.1/"><dc:identifier id="u">x</dc:identifier><dc:title>Big</dc:title>)"
        R"(<dc:language>en</dc:language></metadata><manifest><item id="t" href="Text/t.xhtml" media-type="application/xhtml+xml"/>)" +
            manifest + R"(</manifest><spine><itemref idref="t"/></spine></package>)");

    std::ofstream out(path, std::ios::binary);
    std::string central;
    // ZIP offsets are 32 bits here, so the whole book must stay below 4 GiB; 100 images make about
    // 105 MB.
    std::uint32_t offset = 0;
    for (const auto& [name, data] : entries) {
        const std::uint32_t crc = crc32(data);
        std::string header;
        u32(header, 0x04034b50);
        u16(header, 10);
        u16(header, 0);
        u16(header, 0);
        // Time in the low half, date in the high half: 0x0021 is year 0 (1980), month 1 << 5, day
        // 1.
        u32(header, 0x00210000);  // 1980-01-01
        u32(header, crc);
        // Compressed and plain size are equal because method 0 stores the data as it is.
        u32(header, static_cast<std::uint32_t>(data.size()));
        u32(header, static_cast<std::uint32_t>(data.size()));
        u16(header, static_cast<std::uint32_t>(name.size()));
        u16(header, 0);
        header += name;
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        out.write(data.data(), static_cast<std::streamsize>(data.size()));
        u32(central, 0x02014b50);
        u16(central, 20);
        u16(central, 10);
        u16(central, 0);
        u16(central, 0);
        u32(central, 0x00210000);
        u32(central, crc);
        u32(central, static_cast<std::uint32_t>(data.size()));
        u32(central, static_cast<std::uint32_t>(data.size()));
        u16(central, static_cast<std::uint32_t>(name.size()));
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u16(central, 0);
        u32(central, 0);
        // Where this entry's local header begins, so it must be written before `offset` moves on.
        u32(central, offset);
        central += name;
        // After the mimetype entry, 38 header bytes and 20 data bytes put the next header at 58.
        offset += static_cast<std::uint32_t>(header.size() + data.size());
    }
    std::string end;
    u32(end, 0x06054b50);
    u16(end, 0);
    u16(end, 0);
    u16(end, static_cast<std::uint32_t>(entries.size()));
    u16(end, static_cast<std::uint32_t>(entries.size()));
    u32(end, static_cast<std::uint32_t>(central.size()));
    // All entries are counted by now, so `offset` is where the central directory starts.
    u32(end, offset);
    u16(end, 0);
    out.write(central.data(), static_cast<std::streamsize>(central.size()));
    out.write(end.data(), static_cast<std::streamsize>(end.size()));
}

BookMetadata details(int round) {
    BookMetadata metadata;
    metadata.title = "Big book, round " + std::to_string(round);
    metadata.authors = {BookAuthor("Ann Writer", "Writer, Ann")};
    metadata.language = "en";
    metadata.seriesName = "Bench";
    metadata.seriesIndex = round;
    return metadata;
}

}  // namespace

int main(int argc, char** argv) {
    // `atoi` gives 0 for text that is no number; the floor of 1 also keeps the averages below from
    // dividing by zero.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const fs::path folder = fs::temp_directory_path() / ("tomery-tag-bench-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path book = folder / "big.epub";
    writeBook(book, 100);
    std::printf("book: %.1f MB, %d rounds\n", static_cast<double>(fs::file_size(book)) / 1e6, rounds);

    const fs::path copy = folder / "copy.epub";
    fs::copy_file(book, copy);  // warms the page cache
    // `copy_file` throws when its target exists, so the copy has to go before each new one.
    fs::remove(copy);

    double copySeconds = 0, updateSeconds = 0, tagSeconds = 0;
    for (int round = 0; round < rounds; ++round) {
        bench::Stopwatch watch;
        fs::copy_file(book, copy);
        copySeconds += watch.seconds();
        fs::remove(copy);

        watch.restart();
        auto updated = EPUBTagger::update(book, details(round), std::nullopt);
        updateSeconds += watch.seconds();
        if (!updated) {
            std::fprintf(stderr, "update failed: %s\n", updated.error().message().c_str());
            return 1;
        }

        watch.restart();
        // Adding 100 makes these details differ from those the update has just written: round 0 is
        // followed by round 100.
        auto tagged = EPUBTagger::tag(book, details(round + 100), std::nullopt, false);
        tagSeconds += watch.seconds();
        if (!tagged) {
            std::fprintf(stderr, "tag failed: %s\n", tagged.error().message().c_str());
            return 1;
        }
    }
    const double n = rounds;
    bench::printRatio("update (copy, tag, replace) ms per book", 1000 * updateSeconds / n, 1000 * copySeconds / n,
                      "ms");
    bench::printRatio("tag in place ms per book", 1000 * tagSeconds / n, 1000 * copySeconds / n, "ms");
    // With an error code, a failed cleanup neither throws nor changes the exit status.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
