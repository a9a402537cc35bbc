// Book build speed on 1 thread against all cores (moby-dick and a generated 50 MB book), and peak memory
// against the input size.
#include "BenchSupport.hpp"
#include "mobi_build.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <map>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

double time_build(const mobi::BookSource& src, int threads, std::string& bytes) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    mobi::BookBuildOptions options;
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
            body += "<p id=\"p" + std::to_string(body.size()) + "\">";
            for (int w = 0; w < 60; ++w) {
                seed = seed * 1103515245u + 12345u;
                body += words[(seed >> 16) % 10];
                body += ' ';
            }
            body += "</p>\n";
        }
        const std::string href = fmt::format("ch{:04}.xhtml", chapter);
        files[href] = "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>c</title></head><body><h1 id=\"top\">Chapter</h1>" +
                      body + "</body></html>";
        made += files[href].size();
        src.spine.push_back(href);
        src.toc.push_back({fmt::format("Chapter {}", chapter), href, "", 0});
    }
    src.read = [&files](const std::string& href) -> std::optional<std::string> {
        auto it = files.find(href);
        if (it == files.end()) return std::nullopt;
        return it->second;
    };
    return src;
}

}  // namespace

int main(int argc, char** argv) {
    // The sample book: the argument, else $TOMERY_FIXTURES, else a shared/fixtures folder above the sources.
    fs::path epub_path;
    if (argc > 1) epub_path = argv[1];
    else if (const char* env = std::getenv("TOMERY_FIXTURES"); env && *env) epub_path = fs::path(env) / "books/moby-dick.epub";
    else
        for (auto dir = fs::path(__FILE__).parent_path(); dir.has_relative_path(); dir = dir.parent_path())
            if (fs::exists(dir / "shared/fixtures/books/moby-dick.epub")) {
                epub_path = dir / "shared/fixtures/books/moby-dick.epub";
                break;
            }
    std::fclose(stderr);  // the build's notes are not part of the figures
    auto epub = opf::open_epub(epub_path);
    if (!epub) return std::printf("cannot open %s\n", epub_path.c_str()), 1;
    auto package = opf::load_package(epub->opf_path(), epub->folder());
    if (!package) return std::printf("cannot load %s\n", epub_path.c_str()), 1;
    compare("moby-dick", mobi::book_source(*package));

    std::map<std::string, std::string> files;
    const auto big = generated_book(50u << 20, files);
    std::size_t input = 0;
    for (const auto& [name, text] : files) input += text.size();
    const long long before = bench::peakResidentBytes();
    compare("generated 50 MB book", big);
    bench::printRatio("peak resident memory vs 50 MB input", static_cast<double>(bench::peakResidentBytes()),
                      static_cast<double>(input), "bytes");
    std::printf("(peak before the generated book: %lld bytes)\n", before);
    return 0;
}
