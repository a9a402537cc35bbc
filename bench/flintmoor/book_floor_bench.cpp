// The build of each sample book (AZW3, no validation) against the floor of any build: reading every entry of the
// EPUB and compressing it once (unzip -p | gzip), both timed in this run, in turns; the median of five runs each.
// Besides the samples, an illustrated book made here from the sample drawings: 42 traced-looking illustrations of
// about 1.4 MB each, every one too large for a record (goal: within 3 times the floor, peak memory at most twice
// its unpacked size).
// With FLINTMOOR_OTHER naming another flintmoor binary, its builds are timed in the same turns. Also the
// build's peak memory against the book's unpacked size. Wall time is what the ratio is about; CPU time (user and
// system, the pipeline's processes included) is shown beside it.
#include "BenchSupport.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Run {
    double seconds = -1;
    double cpu = -1;
    long long peak = -1;
};

// One run of `args`: wall time and peak resident bytes; seconds -1 on failure.
Run run(const std::vector<std::string>& args) {
    const auto done = bench::runProgram(args);
    return done.ok ? Run{done.seconds, done.cpuSeconds, done.peakBytes} : Run{};
}

// Five runs of each command, taken in turn so that a change in the machine's load falls on all of them; the
// median of each. A failed run fails its command.
std::vector<Run> medians_of_five(const std::vector<std::vector<std::string>>& commands) {
    std::vector<std::vector<double>> times(commands.size()), cpu(commands.size());
    std::vector<long long> peak(commands.size(), 0);
    std::vector<bool> failed(commands.size(), false);
    for (int i = 0; i < 5; ++i)
        for (std::size_t c = 0; c < commands.size(); ++c) {
            if (failed[c]) continue;
            const Run r = run(commands[c]);
            if (r.seconds < 0) {
                failed[c] = true;
                continue;
            }
            times[c].push_back(r.seconds);
            cpu[c].push_back(r.cpu);
            peak[c] = std::max(peak[c], r.peak);
        }
    std::vector<Run> out;
    for (std::size_t c = 0; c < commands.size(); ++c)
        out.push_back(failed[c] ? Run{} : Run{bench::percentile(times[c], 0.5), bench::percentile(cpu[c], 0.5), peak[c]});
    return out;
}

std::size_t unpacked_size(const fs::path& epub) {
    std::size_t total = 0;
    if (zip_t* za = zip_open(epub.c_str(), ZIP_RDONLY, nullptr)) {
        for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
            zip_stat_t st;
            if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) == 0) total += st.size;
        }
        zip_discard(za);
    }
    return total;
}

// An entry of an EPUB, read whole; empty when missing.
std::string read_entry(const fs::path& epub, const char* name) {
    std::string out;
    if (zip_t* za = zip_open(epub.c_str(), ZIP_RDONLY, nullptr)) {
        zip_stat_t st;
        if (zip_stat(za, name, 0, &st) == 0)
            if (zip_file_t* f = zip_fopen(za, name, 0)) {
                out.resize(st.size);
                if (zip_fread(f, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) out.clear();
                zip_fclose(f);
            }
        zip_discard(za);
    }
    return out;
}

// The <path .../> elements of a drawing.
std::vector<std::string> paths_of(std::string_view svg) {
    std::vector<std::string> out;
    for (std::size_t at = svg.find("<path"); at != std::string_view::npos; at = svg.find("<path", at)) {
        const std::size_t end = svg.find("/>", at);
        if (end == std::string_view::npos) break;
        out.emplace_back(svg.substr(at, end + 2 - at));
        at = end;
    }
    return out;
}

// A book of `count` chapters, each with an illustration drawn from the paths of the sample drawings (the
// title page and the logo of se-jekyll-and-hyde), scattered, turned and scaled differently in each, black on white
// as a traced engraving is; false when the drawings are missing or the file cannot be written.
bool write_illustrated_book(const fs::path& samples, const fs::path& to, int count) {
    struct Source {
        std::vector<std::string> paths;
        double width;
    };
    const std::vector<Source> sources = {{paths_of(read_entry(samples, "epub/images/titlepage.svg")), 1400},
                                         {paths_of(read_entry(samples, "epub/images/logo.svg")), 220}};
    for (const auto& s : sources)
        if (s.paths.empty()) return false;
    std::vector<std::pair<std::string, std::string>> entries;
    std::string manifest, spine, toc;
    for (int i = 1; i <= count; ++i) {
        std::mt19937 rng(static_cast<unsigned>(i));
        auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(rng); };
        std::string svg = fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                      "version=\"1.1\" viewBox=\"0 0 1400 2000\">\n<title>Illustration {}</title>\n", i);
        while (svg.size() < 1'400'000) {
            const Source& s = sources[rng() % sources.size()];
            svg += fmt::format("<g transform=\"translate({:.1f},{:.1f}) rotate({:.1f}) scale({:.3f})\">\n", uniform(-200, 1300),
                               uniform(-100, 1900), uniform(-40, 40), uniform(0.2, 1.0) * 1400 / s.width);
            for (const auto& path : s.paths) svg += path + "\n";
            svg += "</g>\n";
        }
        svg += "</svg>\n";
        entries.emplace_back(fmt::format("epub/images/illustration-{}.svg", i), std::move(svg));
        std::string text;
        for (int k = 0; k < 20; ++k) text += "Alice was beginning to get very tired of sitting by her sister on the bank. ";
        entries.emplace_back(
            fmt::format("epub/text/chapter-{}.xhtml", i),
            fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                        "xml:lang=\"en\"><head><title>Chapter {0}</title></head><body><section id=\"chapter-{0}\"><h2>Chapter "
                        "{0}</h2><p>{1}</p><figure><img src=\"../images/illustration-{0}.svg\" alt=\"An illustration.\"/>"
                        "</figure><p>{1}</p></section></body></html>\n",
                        i, text));
        manifest += fmt::format("<item id=\"c{0}\" href=\"text/chapter-{0}.xhtml\" media-type=\"application/xhtml+xml\"/>"
                                "<item id=\"i{0}\" href=\"images/illustration-{0}.svg\" media-type=\"image/svg+xml\"/>",
                                i);
        spine += fmt::format("<itemref idref=\"c{}\"/>", i);
        toc += fmt::format("<li><a href=\"text/chapter-{0}.xhtml\">Chapter {0}</a></li>", i);
    }
    entries.emplace_back("META-INF/container.xml",
                         "<?xml version=\"1.0\"?><container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:"
                         "container\"><rootfiles><rootfile full-path=\"epub/content.opf\" media-type=\"application/"
                         "oebps-package+xml\"/></rootfiles></container>");
    entries.emplace_back("epub/toc.xhtml",
                         fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<html xmlns=\"http://www.w3.org/1999/xhtml\" "
                                     "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></head><body>"
                                     "<nav epub:type=\"toc\"><ol>{}</ol></nav></body></html>",
                                     toc));
    entries.emplace_back(
        "epub/content.opf",
        fmt::format("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
                    "version=\"3.0\" unique-identifier=\"uid\" xml:lang=\"en\"><metadata xmlns:dc=\"http://purl.org/dc/"
                    "elements/1.1/\"><dc:identifier id=\"uid\">urn:uuid:illustrated-bench</dc:identifier><dc:title>An "
                    "Illustrated Book</dc:title><dc:language>en</dc:language><dc:creator>Bench</dc:creator><meta "
                    "property=\"dcterms:modified\">2026-01-01T00:00:00Z</meta></metadata><manifest><item id=\"toc\" "
                    "href=\"toc.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>{}</manifest><spine>{}"
                    "</spine></package>",
                    manifest, spine));
    int error = 0;
    zip_t* za = zip_open(to.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!za) return false;
    static const std::string mimetype = "application/epub+zip";
    bool ok = true;
    auto add = [&](const std::string& name, const std::string& bytes, bool stored) {
        zip_source_t* source = zip_source_buffer(za, bytes.data(), bytes.size(), 0);
        const zip_int64_t index = source ? zip_file_add(za, name.c_str(), source, ZIP_FL_ENC_UTF_8) : -1;
        if (index < 0) {
            if (source) zip_source_free(source);
            ok = false;
            return;
        }
        if (stored) zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_STORE, 0);
    };
    add("mimetype", mimetype, true);
    for (const auto& [name, bytes] : entries) add(name, bytes, false);
    if (zip_close(za) != 0) {
        zip_discard(za);
        return false;
    }
    return ok;
}

}  // namespace

int main() {
    const fs::path fixtures = testsupport::fixturesDir();
    std::vector<fs::path> books;
    for (const auto& e : fs::directory_iterator(fixtures / "books"))
        if (e.path().extension() == ".epub") books.push_back(e.path());
    std::sort(books.begin(), books.end());
    if (fs::exists(fixtures / "covers/se-jekyll-and-hyde.epub")) books.push_back(fixtures / "covers/se-jekyll-and-hyde.epub");
    const fs::path illustrated = fs::temp_directory_path() / fmt::format("flintmoor-floor-bench-{}", ::getpid()) / "illustrated.epub";
    std::error_code made;
    fs::create_directories(illustrated.parent_path(), made);
    // Made in a child process: a spawned build's peak memory counts the spawning process's peak, which the book's
    // 60 MB of drawings would raise.
    int made_status = -1;
    if (const pid_t maker = ::fork(); maker == 0) {
        ::_exit(write_illustrated_book(fixtures / "covers/se-jekyll-and-hyde.epub", illustrated, 42) ? 0 : 1);
    } else if (maker > 0) {
        ::waitpid(maker, &made_status, 0);
    }
    if (made_status == 0)
        books.push_back(illustrated);
    else
        std::printf("the illustrated book could not be made\n");
    if (books.empty()) return std::printf("no sample books in %s\n", fixtures.c_str()), 1;
    // FLINTMOOR_OTHER: another converter binary (an earlier build, say) timed in the same turns.
    const char* other_env = std::getenv("FLINTMOOR_OTHER");
    const std::string other = other_env ? other_env : "";
    const fs::path out = fs::temp_directory_path() / fmt::format("flintmoor-floor-bench-{}.azw3", ::getpid());
    for (const auto& book : books) {
        const auto name = book.stem().string();
        std::vector<std::vector<std::string>> commands{
            {"/bin/sh", "-c", "unzip -p \"$0\" | gzip -c > /dev/null", book.string()},
            {testsupport::builtProgram("flintmoor"), "build", "--no-validate", book.string(), "-o", out.string()}};
        if (!other.empty()) commands.push_back({other, "build", "--no-validate", book.string(), "-o", out.string()});
        const auto runs = medians_of_five(commands);
        const Run& floor = runs[0];
        const Run& built = runs[1];
        if (floor.seconds < 0 || built.seconds < 0) {
            std::printf("%s: a run failed\n", name.c_str());
            continue;
        }
        bench::printRatio(fmt::format("{} build vs unzip|gzip", name).c_str(), built.seconds * 1e3, floor.seconds * 1e3, "ms");
        bench::printRatio(fmt::format("{} build CPU vs unzip|gzip", name).c_str(), built.cpu * 1e3, floor.cpu * 1e3, "ms CPU");
        if (runs.size() > 2 && runs[2].seconds >= 0) {
            bench::printRatio(fmt::format("{} other build vs unzip|gzip", name).c_str(), runs[2].seconds * 1e3,
                              floor.seconds * 1e3, "ms");
            bench::printRatio(fmt::format("{} other build CPU vs unzip|gzip", name).c_str(), runs[2].cpu * 1e3,
                              floor.cpu * 1e3, "ms CPU");
        }
        const auto unpacked = static_cast<double>(unpacked_size(book));
        bench::printRatio(fmt::format("{} peak memory vs unpacked", name).c_str(), static_cast<double>(built.peak),
                          unpacked, "bytes");
        if (book == illustrated)
            std::printf("  goal: build within 3x the floor, peak memory at most 2x unpacked: %s\n",
                        built.seconds <= 3 * floor.seconds && static_cast<double>(built.peak) <= 2 * unpacked ? "met"
                                                                                                            : "NOT MET");
    }
    fs::remove(out);
    fs::remove_all(illustrated.parent_path(), made);
    return 0;
}
