// The preview page of a book holding 200 MB of chapters against the tiny sample hefty-water.epub: the page should
// cost about the same, since only the container, the package document and the cover are read. Measured as runs of
// `tomery-preview --html` (what a file manager starts) and, in this process, as reads with the page built, with the
// memory pages each read touches.
#include "BenchSupport.hpp"

#include "TomeryQuickLook/BookPreview.hpp"

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Writes a large book of stored chapters, then measures the preview of it and of the small sample
// in two ways: as a spawned program and as reads inside this process. `StoredZipWriter` streams
// each entry to disk and keeps only what the central directory needs, so `finish` must come after
// the last `add`. Both measuring functions repeat their work and answer medians, with a negative
// time standing for failure. `main` gathers all four results, removes the folder, and prints
// ratios only if none failed.
extern char** environ;

namespace fs = std::filesystem;

namespace {

constexpr int chapterCount = 200;
constexpr std::size_t chapterBytes = 1024 * 1024;
// An odd number has one middle sample, the 16th of 31 once sorted.
constexpr int rounds = 31;
constexpr int programRounds = 15;

// Writes a ZIP of stored entries one after another, then its central directory.
class StoredZipWriter {
public:
    // A failed open isn't reported here; the stream stays in its failed state and `finish` answers
    // false.
    explicit StoredZipWriter(const fs::path& path) : out_(path, std::ios::binary) {}

    void add(const std::string& name, const std::string& data) {
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
        // Recorded before anything is written, while `offset_` still points at the start of this
        // entry's header.
        entries_.push_back({name, crc, static_cast<std::uint32_t>(data.size()), offset_});
        // The signature holds no zero byte, so building the string from a literal keeps all four
        // bytes.
        std::string header = "PK\x03\x04";
        u16(header, 20), u16(header, 0), u16(header, 0), u32(header, 0), u32(header, crc);
        u32(header, static_cast<std::uint32_t>(data.size())), u32(header, static_cast<std::uint32_t>(data.size()));
        u16(header, static_cast<std::uint16_t>(name.size())), u16(header, 0);
        header += name;
        write(header);
        write(data);
    }

    bool finish() {
        // Taken before the first record is written. Since `write` moves `offset_` on, `offset_ -
        // start` is the size of the directory when the end record is built.
        const std::uint32_t start = offset_;
        for (const auto& e : entries_) {
            std::string record = "PK\x01\x02";
            // Repeats the checksum and sizes of the local header; the two must agree, as readers
            // usually go by the directory.
            u16(record, 20), u16(record, 20), u16(record, 0), u16(record, 0), u32(record, 0), u32(record, e.crc);
            u32(record, e.size), u32(record, e.size), u16(record, static_cast<std::uint16_t>(e.name.size()));
            u16(record, 0), u16(record, 0), u16(record, 0), u16(record, 0), u32(record, 0), u32(record, e.offset);
            record += e.name;
            write(record);
        }
        std::string end = "PK\x05\x06";
        u16(end, 0), u16(end, 0), u16(end, static_cast<std::uint16_t>(entries_.size()));
        u16(end, static_cast<std::uint16_t>(entries_.size())), u32(end, offset_ - start), u32(end, start), u16(end, 0);
        write(end);
        // Closing flushes the last buffered bytes, so a disk that fills up at that point still
        // shows in `fail`, as does any earlier failed write.
        out_.close();
        return !out_.fail();
    }

private:
    struct Entry {
        std::string name;
        std::uint32_t crc, size, offset;
    };
    // All output has to pass through here. Bytes sent straight to `out_` would leave `offset_`
    // behind and make every later offset wrong. The count is 32 bits, so the file must stay below
    // 4 GiB.
    void write(const std::string& bytes) {
        out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        offset_ += static_cast<std::uint32_t>(bytes.size());
    }
    static void u16(std::string& s, std::uint16_t v) { s.push_back(char(v & 0xFF)), s.push_back(char(v >> 8)); }
    static void u32(std::string& s, std::uint32_t v) { u16(s, std::uint16_t(v & 0xFFFF)), u16(s, std::uint16_t(v >> 16)); }

    std::ofstream out_;
    std::vector<Entry> entries_;
    std::uint32_t offset_ = 0;
};

bool writeLargeBook(const fs::path& path) {
    StoredZipWriter zip(path);
    zip.add("mimetype", "application/epub+zip");
    zip.add("META-INF/container.xml",
            "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
            "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
            "</rootfiles></container>");
    // The ids made here are also the file names: c7 is listed as c7.xhtml and written as
    // OEBPS/c7.xhtml by the last loop, so both loops must count alike.
    std::string manifest, spine;
    for (int i = 0; i < chapterCount; ++i) {
        const std::string id = "c" + std::to_string(i);
        manifest += "<item id=\"" + id + "\" href=\"" + id + ".xhtml\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
    }
    zip.add("OEBPS/content.opf",
            "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
            "unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">"
            "<dc:identifier id=\"id\">urn:uuid:1</dc:identifier><dc:title>A Heavy Book</dc:title>"
            "<dc:creator>Mara Quellin</dc:creator><dc:language>en</dc:language><dc:date>2012</dc:date>"
            "</metadata><manifest>" + manifest + "</manifest><spine>" + spine + "</spine></package>");
    const std::string paragraph = "<p>The sea was calm and the ship sailed on through the long grey morning.</p>\n";
    // The loop below reserves 16 bytes for the closing tags, which take 14, so a chapter ends just
    // under 1 MiB.
    std::string body = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>";
    while (body.size() + paragraph.size() + 16 < chapterBytes) body += paragraph;
    body += "</body></html>";
    // One body serves every chapter, so memory holds about 1 MiB of text while 200 times that goes
    // to disk.
    for (int i = 0; i < chapterCount; ++i) zip.add("OEBPS/c" + std::to_string(i) + ".xhtml", body);
    return zip.finish();
}

// A default one counts as a failure because its time is -1, which is what the early `return {}`
// lines in `pageCost` rely on.
struct PageCost {
    double milliseconds = -1;  // median; negative when the book can't be read
    double pageFaults = 0;     // median of the minor page faults of one read
};

// A running total for the whole process since it started, so callers subtract an earlier reading.
long minorFaults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// Reading the book and building its page in this process.
PageCost pageCost(const fs::path& book) {
    std::vector<double> times, faults;
    for (int round = 0; round < rounds; ++round) {
        // Read before the stopwatch starts, and read again only after the time is taken, so that
        // `getrusage` is not part of the timing.
        const long before = minorFaults();
        bench::Stopwatch watch;
        const auto preview = tomery::quicklook::BookPreview::read(book);
        if (!preview) return {};
        const std::string page = preview->html();
        times.push_back(watch.seconds() * 1000);
        faults.push_back(static_cast<double>(minorFaults() - before));
        // An empty page counts as a failure too, checked once both measurements are taken.
        if (page.empty()) return {};
    }
    return {bench::percentile(times, 0.5), bench::percentile(faults, 0.5)};
}

// The median time of `tomery-preview --html BOOK`, its page thrown away; negative when a run fails.
double programMilliseconds(const fs::path& book) {
    std::vector<double> times;
    for (int round = 0; round < programRounds; ++round) {
        // `posix_spawn` wants pointers to writable characters, so the arguments are named strings
        // that outlive the call; `argv` ends with a null pointer.
        std::string program = testsupport::builtProgram("tomery-preview"), html = "--html", file = book.string();
        char* argv[] = {program.data(), html.data(), file.data(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // Only standard output is redirected, so messages of the program on standard error still
        // reach the terminal.
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        bench::Stopwatch watch;
        pid_t pid = 0;
        // Answers an error number instead of setting `errno`; 0 means the child was started. The
        // child gets this process's environment.
        const int started = posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        if (started != 0) return -1;
        int status = 0;
        // Waits for the exit, which ends the timed span, and reaps the child so that no zombie is
        // left behind after each round.
        waitpid(pid, &status, 0);
        times.push_back(watch.seconds() * 1000);
        // A program killed by a signal has no exit code, so `WIFEXITED` is asked first.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    }
    return bench::percentile(times, 0.5);
}

}  // namespace

int main() {
    const fs::path small = testsupport::fixturesDir() / "books" / "hefty-water.epub";
    const fs::path folder = fs::temp_directory_path() / ("tomery-bench-preview-" + std::to_string(getpid()));
    fs::create_directories(folder);
    const fs::path large = folder / "heavy.epub";
    if (!writeLargeBook(large)) {
        std::fprintf(stderr, "the large book can't be written in %s\n", folder.c_str());
        fs::remove_all(folder);
        return 1;
    }
    std::printf("large book: %d chapters, %.0f MB on disk\n", chapterCount,
                static_cast<double>(fs::file_size(large)) / 1e6);

    const double programBaseline = programMilliseconds(small);
    const double programMeasured = programMilliseconds(large);
    const PageCost baseline = pageCost(small);
    const PageCost measured = pageCost(large);
    // Removed before the results are checked, so the failing exit below leaves no folder behind
    // either.
    fs::remove_all(folder);
    if (programBaseline < 0 || programMeasured < 0 || baseline.milliseconds < 0 || measured.milliseconds < 0) {
        std::fprintf(stderr, "a book can't be previewed\n");
        return 1;
    }
    bench::printRatio("tomery-preview --html, 200 MB of chapters / hefty", programMeasured, programBaseline,
                      "ms (median)");
    // The goal is only printed; the exit status doesn't depend on the ratio.
    std::printf("goal: ratio <= 1.5\n");
    bench::printRatio("read and page in process, 200 MB / hefty", measured.milliseconds, baseline.milliseconds,
                      "ms (median)");
    bench::printRatio("memory pages touched by one read, 200 MB / hefty", measured.pageFaults, baseline.pageFaults,
                      "faults");
    return 0;
}
