#pragma once
// Generated dictionary inputs over the system word list (Debian's wamerican), shared by the tests and the
// benchmarks: dictionary-style markup text of a given size, and a whole dictionary package of N headwords.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace dictionary_samples {

inline const std::filesystem::path kWordList = "/usr/share/dict/american-english";

inline std::vector<std::string> read_words(const std::filesystem::path& list = kWordList) {
    std::vector<std::string> words;
    std::ifstream in(list);
    for (std::string w; std::getline(in, w);) words.push_back(w);
    return words;
}

// `bytes` of entry markup: each headword of the list in turn, followed by 6 to 6 + spread - 1 random words.
// `fallback` stands in when the word list is missing.
inline std::string dictionary_text(std::size_t bytes, std::uint32_t seed, int spread,
                                   std::vector<std::string> fallback) {
    std::vector<std::string> words = read_words();
    if (words.empty()) words = std::move(fallback);
    std::mt19937 rng(seed);
    std::string out = "<html><body>";
    std::size_t k = 0;
    while (out.size() < bytes) {
        const std::string& head = words[k++ % words.size()];
        out += "<idx:entry name=\"default\" scriptable=\"yes\"><idx:orth value=\"" + head + "\"><b>" + head +
               "</b></idx:orth> <i>n.</i> ";
        const int n = 6 + static_cast<int>(rng() % static_cast<std::uint32_t>(spread));
        for (int i = 0; i < n; ++i) {
            out += words[rng() % words.size()];
            out += i + 1 == n ? "." : " ";
        }
        out += "</idx:entry><hr/>\n";
    }
    out.resize(bytes);
    return out;
}

struct Package {
    std::filesystem::path opf;
    std::vector<std::string> headwords;  // in document order; each has the forms +s, +ed, +ing
    std::size_t document_bytes = 0;
};

inline void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// An English dictionary package of up to `count` headwords picked evenly from the word list (words with an
// apostrophe or markup characters left out), 2,000 entries per document, one navigation point per document.
// No headwords when the list is missing.
inline Package write_word_list_dictionary(const std::filesystem::path& dir, std::size_t count,
                                          const std::filesystem::path& list = kWordList) {
    std::set<std::string> words;
    for (auto& w : read_words(list))
        if (!w.empty() && w.find('\'') == std::string::npos && w.find('&') == std::string::npos &&
            w.find('<') == std::string::npos)
            words.insert(std::move(w));
    Package package;
    const std::size_t step = std::max<std::size_t>(1, words.size() / std::max<std::size_t>(count, 1));
    std::size_t k = 0;
    for (const auto& w : words)
        if (k++ % step == 0 && package.headwords.size() < count) package.headwords.push_back(w);

    std::filesystem::create_directories(dir);
    std::string manifest, spine, navpoints;
    constexpr std::size_t kPerDocument = 2000;
    const auto& picked = package.headwords;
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
        package.document_bytes += doc.size();
        const std::string name = "d" + std::string(d < 10 ? "00" : d < 100 ? "0" : "") + std::to_string(d) + ".xhtml";
        const std::string id = "d" + std::to_string(d);
        write_file(dir / name, doc);
        manifest += "<item id=\"" + id + "\" href=\"" + name + "\" media-type=\"application/xhtml+xml\"/>";
        spine += "<itemref idref=\"" + id + "\"/>";
        navpoints += "<navPoint id=\"n" + std::to_string(d) + "\" playOrder=\"" + std::to_string(d + 1) +
                     "\"><navLabel><text>Part " + std::to_string(d) + "</text></navLabel><content src=\"" + name +
                     "\"/></navPoint>";
    }
    write_file(dir / "toc.ncx",
               "<?xml version=\"1.0\"?><ncx xmlns=\"http://www.daisy.org/z3986/2005/ncx/\" version=\"2005-1\">"
               "<head/><docTitle><text>T</text></docTitle><navMap>" + navpoints + "</navMap></ncx>");
    package.opf = dir / "dict.opf";
    write_file(package.opf,
               "<?xml version=\"1.0\" encoding=\"utf-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
               "unique-identifier=\"uid\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Word List "
               "Dictionary</dc:title><dc:creator>Tomery</dc:creator><dc:language>en</dc:language><dc:identifier "
               "id=\"uid\">word-list-dict</dc:identifier><x-metadata><DictionaryInLanguage>en</DictionaryInLanguage>"
               "<DictionaryOutLanguage>en</DictionaryOutLanguage></x-metadata></metadata><manifest><item id=\"ncx\" "
               "href=\"toc.ncx\" media-type=\"application/x-dtbncx+xml\"/>" + manifest + "</manifest><spine toc=\"ncx\">" +
                   spine + "</spine></package>");
    return package;
}

}  // namespace dictionary_samples
