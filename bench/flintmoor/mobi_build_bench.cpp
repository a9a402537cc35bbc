// Book build speed on 1 thread against all cores (moby-dick and a generated 50 MB book), and peak memory
// against the input size: in this process, and of the program building the generated book from an EPUB file
// (AZW3 and dual MOBI) against the book's unpacked size.
#include "BenchSupport.hpp"
#include "mobi/mobi_build.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <map>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

// Measures book building in two ways: as separate runs of the program on an EPUB file, then inside
// this process on a sample book and on a generated one. The program runs come first because their
// peaks must not pick up this process's own memory, and their figures are held back to be printed
// last. The in-process part builds each book on one thread and on all cores, and checks that both
// give the same bytes. The generator has a fixed seed, so the forked writer and the later
// in-process build get identical chapters without sharing memory.
extern char** environ;

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

// Builds the book once with TBB capped at `threads` and returns the seconds taken, leaving the
// result in `bytes`. The cap lasts as long as the `limit` object, so it ends with the call and the
// next one sets its own. A failed build ends the whole process, so callers need no error path.
double time_build(const mobi::BookSource& src, int threads, std::string& bytes) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    mobi::BookBuildOptions options;
    // A fixed timestamp keeps the clock out of the output; compare() needs two builds of one book
    // to be byte for byte equal.
    options.timestamp = 1;
    bench::Stopwatch watch;
    auto built = mobi::build_book_bytes(src, options);
    const double seconds = watch.seconds();
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        std::exit(1);
    }
    bytes = std::move(*built);
    return seconds;
}

// Times one thread against all cores. A difference between the two outputs is printed as NO but
// does not change the exit status.
void compare(const char* name, const mobi::BookSource& src) {
    std::string one, all;
    time_build(src, 1, one);  // warm caches
    const double t1 = time_build(src, 1, one);
    const double tn = time_build(src, tbb::info::default_concurrency(), all);
    std::printf("%s: %zu bytes, %d cores, identical output: %s\n", name, all.size(), tbb::info::default_concurrency(),
                one == all ? "yes" : "NO");
    bench::printRatio(fmt::format("{} wall time, all cores vs 1 thread", name).c_str(), tn, t1, "s");
}

// A generated book of `total` bytes of XHTML in 250 KB chapters, held in memory.
mobi::BookSource generated_book(std::size_t total, std::map<std::string, std::string>& files) {
    mobi::BookSource src;
    src.meta.title = "Generated";
    src.meta.authors = {"Bench"};
    src.meta.language = "en";
    static const char* words[] = {"sea", "whale", "ship", "the", "and", "of", "captain", "harpoon", "ocean", "wind"};
    std::uint32_t seed = 1;
    std::size_t made = 0;
    for (int chapter = 0; made < total; ++chapter) {
        std::string body;
        while (body.size() < 250 * 1024) {
            // The id is the body's length so far, which grows with each paragraph, so no id
            // repeats within a chapter.
            body += "<p id=\"p" + std::to_string(body.size()) + "\">";
            for (int w = 0; w < 60; ++w) {
                // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The low
                // bits of such a sequence repeat quickly, so the word is picked from the upper
                // half: seed 1 becomes 1103527590, shifted right by 16 that is 16838, and 16838 %
                // 10 = 8 picks "ocean".
                seed = seed * 1103515245u + 12345u;
                body += words[(seed >> 16) % 10];
                body += ' ';
            }
            body += "</p>\n";
        }
        const std::string href = fmt::format("ch{:04}.xhtml", chapter);
        files[href] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title></head><body><h1 id=\"top\">Chapter</h1>" +
                      body + "</body></html>";
        // Counts the markup around the body too. Each chapter is a little over 256,000 bytes, so a
        // total of 52,428,800 is reached with the 205th chapter, slightly overshooting.
        made += files[href].size();
        src.spine.push_back(href);
        src.toc.push_back({fmt::format("Chapter {}", chapter), href, "", 0});
    }
    // The reader holds a reference to the caller's map, so `files` must outlive the returned book.
    // Each call hands out a copy of the chapter, and an unknown href gives nullopt.
    src.read = [&files](const std::string& href) -> std::optional<std::string> {
        auto it = files.find(href);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    return src;
}

// The generated book as an EPUB file: its chapters, a navigation document and the package document.
bool write_epub(const fs::path& path, const mobi::BookSource& src, const std::map<std::string, std::string>& files) {
    int code = 0;
    zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!za) return false;
    // libzip takes these buffers without copying them and reads them only in zip_close, so the map
    // must stay alive and unchanged until then.
    std::map<std::string, std::string> entries;
    std::string manifest, spine, nav;
    // Manifest ids and spine idrefs are both made from the index, so item c7 and itemref c7 name
    // the same chapter; the order of the spine is the reading order.
    for (std::size_t i = 0; i < src.spine.size(); ++i) {
        manifest += fmt::format("<item id=\"c{}\" href=\"{}\" media-type=\"application/xhtml+xml\"/>", i, src.spine[i]);
        spine += fmt::format("<itemref idref=\"c{}\"/>", i);
        nav += fmt::format("<li><a href=\"{}\">Chapter {}</a></li>", src.spine[i], i);
    }
    entries["META-INF/container.xml"] =
        "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">"
        "<rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
    entries["OEBPS/content.opf"] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" "
        "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"uid\">"
        "urn:uuid:12345678-1234-1234-1234-1234567890ab</dc:identifier><dc:title>Generated</dc:title><dc:creator>Bench</dc:creator>"
        "<dc:language>en</dc:language><meta property=\"dcterms:modified\">2024-01-01T00:00:00Z</meta></metadata><manifest>"
        "<item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>" +
        manifest + "</manifest><spine>" + spine + "</spine></package>";
    entries["OEBPS/nav.xhtml"] =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
        "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>n</title></head><body><nav epub:type=\"toc\"><ol>" +
        nav + "</ol></nav></body></html>";
    for (const auto& [href, text] : files) entries["OEBPS/" + href] = text;
    static const std::string mimetype = "application/epub+zip";
    // EPUB wants the mimetype entry first and uncompressed. Adding it to the empty archive gives
    // it index 0, which the next line uses to turn compression off.
    bool ok = zip_file_add(za, "mimetype", zip_source_buffer(za, mimetype.data(), mimetype.size(), 0), 0) >= 0;
    if (ok) zip_set_file_compression(za, 0, ZIP_CM_STORE, 0);
    // After a failed add, `ok &&` skips the remaining ones, and the archive is discarded below
    // instead of written.
    for (const auto& [name, data] : entries)
        ok = ok && zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0) >= 0;
    if (!ok) {
        zip_discard(za);
        return false;
    }
    return zip_close(za) == 0;
}

// Peak resident bytes of one run of the program with `args`; -1 when it fails.
long long program_peak(const std::vector<std::string>& args) {
    const auto done = bench::runProgram(args);
    return done.ok ? done.peakBytes : -1;
}

}  // namespace

int main(int argc, char** argv) {
    // The program on the generated book as an EPUB file, first: a child's peak counts its parent's peak before
    // it started the program, so this process stays small until then (the book is written by a forked child).
    std::size_t unpacked = 0;
    // The process id in the name keeps two benchmarks running at once out of each other's folder.
    const fs::path work = fs::temp_directory_path() / fmt::format("flintmoor-bench-{}", ::getpid());
    fs::create_directories(work);
    const auto epub_file = work / "generated.epub";
    // The book's 50 MB live and die in the child, so they never raise this process's peak. _exit
    // leaves without running the exit handlers or flushing the stdio buffers inherited from the
    // parent.
    if (const pid_t writer = ::fork(); writer == 0) {
        std::map<std::string, std::string> files;
        const auto book = generated_book(50u << 20, files);
        ::_exit(write_epub(epub_file, book, files) ? 0 : 1);
    } else {
        int status = 0;
        ::waitpid(writer, &status, 0);
        // WEXITSTATUS means something only after a normal exit, so WIFEXITED is tested first; a
        // writer killed by a signal counts as a failure too.
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::printf("cannot write %s\n", epub_file.c_str()), 1;
    }
    if (zip_t* za = zip_open(epub_file.c_str(), ZIP_RDONLY, nullptr)) {
        // Sums the uncompressed sizes of all entries, the package files included, as the baseline
        // for the program's peaks.
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) unpacked += st.size;
        }
        zip_discard(za);
    }
    std::vector<std::pair<const char*, long long>> program_peaks;
    for (const bool dual : {false, true}) {
        std::vector<std::string> args{testsupport::builtProgram("flintmoor"), "build", "--no-validate",
                                      epub_file.string(), "-o", (work / (dual ? "out.mobi" : "out.azw3")).string()};
        // Position 3 is just after "--no-validate", so the option lands before the input path.
        if (dual) args.insert(args.begin() + 3, "--legacy-mobi");
        const long long peak = program_peak(args);
        if (peak < 0) return std::printf("the build of %s failed\n", epub_file.c_str()), 1;
        program_peaks.emplace_back(dual ? "program peak memory (dual MOBI) vs unpacked size"
                                        : "program peak memory (AZW3) vs unpacked size", peak);
    }
    // Both program runs read the generated EPUB, so the folder can go only after the loop.
    fs::remove_all(work);

    // The sample book: the argument, else the one among the sample files.
    const fs::path epub_path = argc > 1 ? fs::path(argv[1]) : testsupport::fixturesDir() / "books/moby-dick.epub";
    std::fclose(stderr);  // the build's notes are not part of the figures
    auto epub = opf::open_epub(epub_path);
    if (!epub) return std::printf("cannot open %s\n", epub_path.c_str()), 1;
    auto package = opf::load_package(epub->opf_path(), epub->folder());
    if (!package) return std::printf("cannot load %s\n", epub_path.c_str()), 1;
    auto source = mobi::book_source(*package);
    if (!source) return std::printf("cannot read %s: %s\n", epub_path.c_str(), source.error().c_str()), 1;
    compare("moby-dick", *source);

    std::map<std::string, std::string> files;
    const auto big = generated_book(50u << 20, files);
    std::size_t input = 0;
    for (const auto& [name, text] : files) input += text.size();
    // A peak never falls again, so the later figure also contains what came before. This one is
    // taken after the chapters were generated and the moby-dick builds ran, and is printed to show
    // how much was already reached.
    const long long before = bench::peakResidentBytes();
    compare("generated 50 MB book", big);
    bench::printRatio("peak resident memory vs 50 MB input", static_cast<double>(bench::peakResidentBytes()),
                      static_cast<double>(input), "bytes");
    std::printf("(peak before the generated book: %lld bytes)\n", before);
    for (const auto& [what, peak] : program_peaks)
        bench::printRatio(what, static_cast<double>(peak), static_cast<double>(unpacked), "bytes");

    return 0;
}
