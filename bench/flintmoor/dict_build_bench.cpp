// Dictionary build of 20,000 headwords with inflections (from the system word list): wall time on all cores
// against 1 thread, and peak memory against the size of the input documents.
#include "BenchSupport.hpp"
#include "dict_build.hpp"
#include "mobi_check.hpp"
#include "opf.hpp"

#include <fmt/format.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>

using namespace flintmoor;
namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// Writes the dictionary package; returns the OPF path and adds the documents' size to `bytes`.
fs::path generate(const fs::path& dir, const fs::path& word_list, std::size_t headwords, std::size_t& bytes) {
    std::ifstream in(word_list);
    std::set<std::string> words;
    for (std::string w; std::getline(in, w);)
        if (!w.empty() && w.find('\'') == std::string::npos && w.find('&') == std::string::npos &&
            w.find('<') == std::string::npos)
            words.insert(w);
    std::vector<std::string> picked;
    const std::size_t step = std::max<std::size_t>(1, words.size() / headwords);
    std::size_t k = 0;
    for (const auto& w : words)
        if (k++ % step == 0 && picked.size() < headwords) picked.push_back(w);

    fs::create_directories(dir);
    std::string manifest, spine, navpoints;
    constexpr std::size_t kPerDocument = 2000;
    for (std::size_t d = 0; d * kPerDocument < picked.size(); ++d) {
        std::string body;
        for (std::size_t i = d * kPerDocument; i < std::min(picked.size(), (d + 1) * kPerDocument); ++i) {
            const auto& h = picked[i];
            body += "<idx:entry name=\"default\" scriptable=\"yes\" spell=\"yes\"><idx:orth value=\"" + h + "\"><b>" + h +
                    "</b><idx:infl><idx:iform value=\"" + h + "s\"/><idx:iform value=\"" + h +
                    "ed\"/><idx:iform value=\"" + h + "ing\"/></idx:infl></idx:orth> <i>n.</i> the meaning of " + h +
                    ", with a short example of its use in a sentence.</idx:entry><hr/>\n";
        }
        const std::string doc = "<?xml version=\"1.0\" encoding=\"utf-8\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
                                "xmlns:idx=\"https://kindlegen.s3.amazonaws.com/AmazonKindlePublishingGuidelines.pdf\">"
                                "<head><title>d</title></head><body>" + body + "</body></html>\n";
        bytes += doc.size();
        write(dir / fmt::format("d{:03}.xhtml", d), doc);
        manifest += fmt::format("<item id=\"d{0}\" href=\"d{0:03}.xhtml\" media-type=\"application/xhtml+xml\"/>", d);
        spine += fmt::format("<itemref idref=\"d{}\"/>", d);
        navpoints += fmt::format("<navPoint id=\"n{0}\" playOrder=\"{1}\"><navLabel><text>Part {0}</text></navLabel>"
                                 "<content src=\"d{0:03}.xhtml\"/></navPoint>",
                                 d, d + 1);
    }
    write(dir / "toc.ncx", "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
                           "<head/><docTitle><text>T</text></docTitle><navMap>" + navpoints + "</navMap></ncx>");
    write(dir / "dict.opf",
          "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
          "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Bench "
          "Dictionary</dc:title><dc:creator>Bench</dc:creator><dc:language>en</dc:language><dc:identifier "
          "id=\"uid\">bench-dict</dc:identifier><x-metadata><DictionaryInLanguage>en</DictionaryInLanguage>"
          "<DictionaryOutLanguage>en</DictionaryOutLanguage></x-metadata></metadata><manifest><item id=\"ncx\" "
          "href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>" + manifest + "</manifest><spine toc=\"ncx\">" +
              spine + "</spine></package>");
    return dir / "dict.opf";
}

double time_build(const opf::Package& package, int threads, std::string& bytes) {
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    mobi::DictionaryBuildOptions options;
    options.timestamp = 1;
    bench::Stopwatch watch;
    auto built = mobi::build_dictionary_bytes(package, options, [](std::string_view) {});
    const double seconds = watch.seconds();
    if (!built) {
        std::fprintf(stderr, "build failed: %s\n", built.error().c_str());
        std::exit(1);
    }
    bytes = std::move(*built);
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path word_list = argc > 1 ? fs::path(argv[1]) : fs::path("/usr/share/dict/american-english");
    if (!fs::exists(word_list)) {
        std::printf("no word list at %s (install wamerican); skipped\n", word_list.c_str());
        return 0;
    }
    const fs::path dir = fs::temp_directory_path() / fmt::format("flintmoor-dict-bench-{}", ::getpid());
    std::size_t input = 0;
    const auto opf_path = generate(dir, word_list, 20000, input);
    auto package = opf::load_package(opf_path);
    if (!package) {
        std::fprintf(stderr, "cannot load the package: %s\n", package.error().c_str());
        return 1;
    }
    const long long before = bench::peakResidentBytes();
    std::string one, all;
    const double t1 = time_build(*package, 1, one);
    const double tn = time_build(*package, tbb::info::default_concurrency(), all);
    const long long peak = bench::peakResidentBytes();

    const fs::path out = dir / "dict.mobi";
    write(out, all);
    mobi_check::ReadbackOptions readback;
    readback.dictionary = true;
    auto report = mobi_check::self_check_mobi(out, readback);
    std::printf("20,000 headwords: %zu bytes of documents, %zu bytes built, %d cores, identical output: %s, readback "
                "P0 errors: %zu\n",
                input, all.size(), tbb::info::default_concurrency(), one == all ? "yes" : "NO",
                report ? report->errors.size() : 999);
    bench::printRatio("dictionary build wall time, all cores vs 1 thread", tn, t1, "s");
    bench::printRatio("peak resident memory vs input documents", static_cast<double>(peak) / 1e6,
                      static_cast<double>(input) / 1e6, "MB");
    bench::printRatio("memory growth of the builds vs input documents", static_cast<double>(peak - before) / 1e6,
                      static_cast<double>(input) / 1e6, "MB");
    std::error_code ec;
    fs::remove_all(dir, ec);
    return one == all && report && report->errors.empty() ? 0 : 1;
}
