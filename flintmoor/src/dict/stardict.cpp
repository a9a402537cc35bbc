/*
 * Turns the entries of a dictionary package into a StarDict bundle: build_stardict gathers entries
 * in spine order, cleans their markup, sorts them with compare_words and lays out the contents of
 * the files in memory. That sort order ties the outputs together, because index records,
 * definition offsets and synonym targets all follow it. A temporary folder inside the output
 * folder holds the finished files until they are renamed into place. run_stardict_command wraps
 * this for the command line and unpacks an EPUB first when given one.
 */
#include "dict/stardict.hpp"
#include "paths.hpp"

#include "cli/cli.hpp"
#include "cli/commands.hpp"
#include "dict/dict_regex.hpp"
#include "epub/opf.hpp"
#include "text.hpp"

#include <fmt/core.h>
#include <fmt/ostream.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <numeric>
#include <system_error>
#include <unordered_set>
#include <vector>

namespace flintmoor::stardict {
namespace fs = std::filesystem;

namespace {

// The unsigned result sorts bytes from 0x80 up after ASCII; a signed char could put them first.
unsigned char fold(char c) { return static_cast<unsigned char>(text::ascii_lower(c)); }

// Writes the high byte first, as StarDict index files expect. Each cast keeps the low eight bits
// of the shifted value, so 258 becomes the bytes 00 00 01 02.
void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

std::expected<void, std::string> write_whole(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the second check brings out errors, such as a full disk, that would
    // otherwise surface only in the destructor, where they go unreported.
    out.flush();
    if (!out) return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(errno)));
    return {};
}

struct Entry {
    std::string headword;
    std::vector<std::string> inflections;
    std::string definition;
};

// Removes what a failed run created: the temporary folder, and the output folder when it is new and empty.
struct Cleanup {
    fs::path temp;
    fs::path created;
    bool armed = true;
    // The temporary folder goes even after success, since armed guards only the output folder.
    // Errors land in ec and are dropped, because a destructor has no way to return them.
    ~Cleanup() {
        std::error_code ec;
        if (!temp.empty()) fs::remove_all(temp, ec);
        if (armed && !created.empty()) fs::remove(created, ec);  // only when empty
    }
};

}  // namespace

// Returns 0 only for identical bytes, so different spellings have a fixed order. "cat" precedes
// "Cats" by length, while "Zoo" and "zoo" tie until the last loop, where 0x5A sorts before 0x7A.
int compare_words(std::string_view a, std::string_view b) {
    const auto n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto x = fold(a[i]);
        auto y = fold(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

std::string decorate_bookname(std::string_view name, std::string_view in_language, std::string_view out_language) {
    if (in_language.empty() || out_language.empty()) return std::string(name);
    // The pair must be bounded by non-letters or the ends of the name: "Words en-de" is returned
    // unchanged, while "well-known" is not taken for a pair and still gets a tag.
    static const dict_regex::Regex pair("(?i)(^|[^a-zA-Z])[a-zA-Z]{2,3}-[a-zA-Z]{2,3}($|[^a-zA-Z])");
    if (pair.search(name)) return std::string(name);
    auto tag = fmt::format("({}-{})", text::ascii_lower(in_language), text::ascii_lower(out_language));
    if (name.empty()) return tag;
    return fmt::format("{} {}", name, tag);
}

// An info file holds one key per line, so a line break inside a value would begin a new line
// there. CR LF becomes two spaces.
std::string ifo_value(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// An empty override counts as not given. The empty result tells build_stardict to leave that key's
// line out.
std::optional<std::string> choose_value(const std::optional<std::string>& override_value, std::string_view package_value) {
    if (override_value && !override_value->empty()) return *override_value;
    if (!package_value.empty()) return std::string(package_value);
    return std::nullopt;
}

// Works backwards through the path text, dropping trailing slashes and "." parts: "out/./" shrinks
// to "out/" and then yields "out". A root path, a lone "." or a final ".." offers no name of its
// own.
std::string base_name(const fs::path& output_dir) {
    const std::string& s = output_dir.native();
    std::size_t end = s.size();
    while (true) {
        while (end > 0 && s[end - 1] == '/') --end;
        if (end == 0) return "dict";
        auto slash = s.rfind('/', end - 1);
        std::size_t begin = slash == std::string::npos ? 0 : slash + 1;
        std::string_view name(s.data() + begin, end - begin);
        if (name == ".") {
            if (begin == 0) return "dict";
            end = begin;
            continue;
        }
        if (name == "..") return "dict";
        return text::decode_lossy(name);
    }
}

std::string clean_definition(std::string_view entry_html, std::string_view headword) {
    struct Step {
        dict_regex::Regex pattern;
        std::string_view replacement;  // "$1" stands for group 1
    };
    static const Step chain[] = {
        {dict_regex::Regex("(?s)<idx:infl\\b[^>]*>.*?</idx:infl>\\s*"), ""},
        {dict_regex::Regex("<idx:iform\\b[^/]*/>\\s*"), ""},
        {dict_regex::Regex("<idx:entry\\b[^>]*>\\s*"), ""},
        {dict_regex::Regex("\\s*</idx:entry>"), ""},
        {dict_regex::Regex("<idx:orth\\b[^>]*\\svalue=\"([^\"]*)\"[^>]*/>"), "<b>$1</b>"},
        {dict_regex::Regex("<idx:orth\\b[^>]*>"), ""},
        {dict_regex::Regex("</idx:orth>"), ""},
        {dict_regex::Regex("<idx:short\\b[^>]*>"), ""},
        {dict_regex::Regex("</idx:short>"), ""},
        {dict_regex::Regex("<mbp:pagebreak\\b[^>]*/?>"), ""},
        {dict_regex::Regex("</?mbp:frameset\\b[^>]*>"), ""},
        {dict_regex::Regex("href\\s*=\\s*\"(?:content_\\d+\\.html)?#hw_([^\"]+)\""), "href=\"bword://$1\""},
    };
    static const dict_regex::Regex blank_lines("\\n\\s*\\n");
    std::string text(entry_html);
    for (const auto& step : chain) {
        // Rules without a group have an empty replacement, so removal is enough. A new rule with
        // fixed text but no $1 would lose that text here.
        if (step.replacement.find("$1") == std::string_view::npos) {
            text = step.pattern.remove_all(text);
            continue;
        }
        text = step.pattern.replace_all(text, [&](const dict_regex::Match& m) {
            std::string out;
            auto r = step.replacement;
            auto at = r.find("$1");
            out.append(r.substr(0, at));
            out.append(m.group(1));
            out.append(r.substr(at + 2));
            return out;
        });
    }
    text = std::string(text::trim_unicode(text));
    // The inner \s* also matches line breaks, so a whole run of blank lines shrinks to a single
    // line break.
    text = blank_lines.replace_all(text, "\n");
    if (!text.empty()) return text;
    // An entry with nothing left still needs something to show; the headword is escaped because it
    // now becomes markup.
    return "<b>" + text::escape_attribute(headword) + "</b>";
}

std::expected<StarDictSummary, std::string> build_stardict(const fs::path& opf_path, const fs::path& output_dir,
                                                           const StarDictOptions& options, std::ostream* log,
                                                           const fs::path& root_dir) {
    auto package = root_dir.empty() ? opf::load_package(opf_path) : opf::load_package(opf_path, root_dir);
    if (!package) return std::unexpected(package.error());

    std::vector<Entry> entries;
    std::size_t gathered = 0;
    for (const auto& item : package->spine) {
        auto file = opf::resolve_file(*package, item.href);
        // A spine item that resolves to no file is skipped, whereas a file that fails to parse
        // ends the build.
        if (!file) continue;
        auto parsed = opf::parse_dictionary_entries(*file);
        if (!parsed) return std::unexpected(parsed.error());
        for (auto& e : parsed->entries) {
            // Counted before the headword test, so that a package without entries and one whose
            // entries were all dropped give different errors.
            ++gathered;
            if (e.headword.empty()) continue;
            Entry entry;
            // The definition must be made before the next line moves the headword away, as
            // clean_definition may fall back on it.
            entry.definition = clean_definition(e.html, e.headword);
            entry.headword = std::move(e.headword);
            entry.inflections = std::move(e.inflections);
            entries.push_back(std::move(entry));
        }
    }
    if (gathered == 0) return std::unexpected(std::string("No dictionary entries found in HTML content files"));
    if (log) fmt::print(*log, "Parsed {} dictionary entries\n", gathered);

    Cleanup cleanup;
    std::error_code ec;
    // Recorded before the folder is created, so a folder that already existed is not removed after
    // a failure.
    if (!fs::exists(output_dir, ec)) cleanup.created = output_dir;
    fs::create_directories(output_dir, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", output_dir.string(), ec.message()));
    const std::string base = base_name(output_dir);
    if (entries.empty()) return std::unexpected(std::string("All dictionary entries dropped during HTML cleanup"));

    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Sorts positions rather than entries. Stability keeps entries with identical headwords in
    // spine order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return compare_words(entries[a].headword, entries[b].headword) < 0;
    });

    std::string dict;
    std::string idx;
    for (auto i : order) {
        const auto& e = entries[i];
        // Offset and size are 32-bit fields, and the offset is the length of dict before this
        // definition is added. Definitions of 10 and 7 bytes get the records (0, 10) and (10, 7).
        if (dict.size() >= (1ull << 32)) return std::unexpected(std::string(".dict exceeds 4 GiB"));
        if (e.definition.size() >= (1ull << 32)) return std::unexpected(std::string("entry exceeds 4 GiB"));
        idx += e.headword;
        idx.push_back('\0');
        put_u32(idx, static_cast<std::uint32_t>(dict.size()));
        put_u32(idx, static_cast<std::uint32_t>(e.definition.size()));
        dict += e.definition;
    }

    // A form that equals some headword, ignoring ASCII case, gets no redirect, because the index
    // already finds that word directly.
    std::unordered_set<std::string> lowered;
    for (const auto& e : entries) lowered.insert(text::ascii_lower(e.headword));
    std::vector<std::pair<std::string, std::uint32_t>> syns;
    for (std::size_t p = 0; p < order.size(); ++p)
        for (const auto& form : entries[order[p]].inflections) {
            if (form.empty() || lowered.contains(text::ascii_lower(form))) continue;
            // The target is the position in the sorted index, not in entries. If "dog" is read
            // before "cat", order is {1, 0} and the form "dogs" points to 1.
            syns.emplace_back(form, static_cast<std::uint32_t>(p));
        }
    // Breaking ties by target puts equal pairs side by side, which the unique call below relies
    // on. One form leading to two headwords keeps both redirects.
    std::sort(syns.begin(), syns.end(), [](const auto& a, const auto& b) {
        int c = compare_words(a.first, b.first);
        return c != 0 ? c < 0 : a.second < b.second;
    });
    syns.erase(std::unique(syns.begin(), syns.end()), syns.end());
    std::string syn;
    for (const auto& [word, target] : syns) {
        syn += word;
        syn.push_back('\0');
        put_u32(syn, target);
    }

    std::string name = options.bookname && !options.bookname->empty() ? *options.bookname
                       : !package->title.empty()                       ? package->title
                                                                        : base;
    name = decorate_bookname(name, package->dictionary_in_language, package->dictionary_out_language);
    std::string ifo = "StarDict's dict ifo file\nversion=2.4.2\n";
    ifo += "bookname=" + ifo_value(name) + "\n";
    ifo += fmt::format("wordcount={}\n", order.size());
    if (!syns.empty()) ifo += fmt::format("synwordcount={}\n", syns.size());
    // The counts and this size must match the finished buffers, so the info text is built after
    // the index and the synonyms.
    ifo += fmt::format("idxfilesize={}\n", idx.size());
    if (auto v = choose_value(options.author, package->creator)) ifo += "author=" + ifo_value(*v) + "\n";
    // The package value is passed as empty here, so only an option can supply this key.
    if (auto v = choose_value(options.email, {})) ifo += "email=" + ifo_value(*v) + "\n";
    if (auto v = choose_value(options.website, {})) ifo += "website=" + ifo_value(*v) + "\n";
    if (auto v = choose_value(options.description, {})) ifo += "description=" + ifo_value(*v) + "\n";
    if (auto v = choose_value(options.date, package->date)) ifo += "date=" + ifo_value(*v) + "\n";
    // Declares every definition to be HTML, which is why dict holds bare definitions with no type
    // byte before each.
    ifo += "sametypesequence=h\n";

    // Everything is written into a private folder first and moved into place once complete.
    cleanup.temp = output_dir / fmt::format(".flintmoor_stardict_{}_{}", base, ::getpid());
    // Clears leftovers of an earlier run that had the same process id. The folder lies inside the
    // output folder, so the renames below normally stay on one file system.
    fs::remove_all(cleanup.temp, ec);
    fs::create_directory(cleanup.temp, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", cleanup.temp.string(), ec.message()));

    StarDictSummary summary;
    summary.ifo = output_dir / (base + ".ifo");
    summary.idx = output_dir / (base + ".idx");
    summary.dict = output_dir / (base + ".dict");
    // Filled in even when no synonym file is written; callers must check synonyms before using it.
    summary.syn = output_dir / (base + ".syn");
    summary.headwords = order.size();
    summary.synonyms = syns.size();

    // The list points at the local buffers, which must stay unchanged until written. The info file
    // comes last, so it is moved after the files it describes.
    std::vector<std::pair<std::string, const std::string*>> files = {{".dict", &dict}, {".idx", &idx}};
    if (!syns.empty()) files.emplace_back(".syn", &syn);
    files.emplace_back(".ifo", &ifo);
    for (const auto& [ext, bytes] : files)
        if (auto w = write_whole(cleanup.temp / (base + ext), *bytes); !w) return std::unexpected(w.error());
    for (const auto& [ext, bytes] : files) {
        fs::rename(cleanup.temp / (base + ext), output_dir / (base + ext), ec);
        if (ec) return std::unexpected(fmt::format("{}: {}", (output_dir / (base + ext)).string(), ec.message()));
    }
    // An earlier bundle of the same name may have left one, and its targets would not fit the new
    // index.
    if (syns.empty()) fs::remove(summary.syn, ec);  // a bundle without redirects has no .syn
    cleanup.armed = false;
    return summary;
}

}  // namespace flintmoor::stardict

namespace flintmoor::commands {

int run_stardict_command(const cli::Stardict& args) {
    std::optional<opf::ExtractedEpub> extracted;
    cli::Path source = args.input;
    if (paths::has_extension(args.input, "epub")) {
        auto opened = opf::open_epub(args.input, &std::cerr);
        if (!opened) {
            fmt::print(stderr, "Error extracting EPUB: {}\n", opened.error());
            return 1;
        }
        extracted = std::move(*opened);
        source = extracted->opf_path();
    }
    // Without an explicit output, the name is the input's stem plus "-stardict", or
    // "stardict-stardict" when there is no stem.
    const cli::Path output =
        args.output ? *args.output : paths::sibling_path(args.input, paths::file_stem(args.input).value_or("stardict") + "-stardict");
    // Filled by position, so the order must match the fields of StarDictOptions; they share one
    // type, and a swap would still compile.
    stardict::StarDictOptions options{args.bookname, args.author, args.date, args.description, args.email, args.website};
    auto result = stardict::build_stardict(source, output, options, &std::cerr,
                                           extracted ? extracted->folder() : std::filesystem::path{});
    // Runs before the result is checked, so the unpacked folder is removed after success and
    // failure alike, and only once the build has finished reading from it.
    if (extracted) paths::remove_temp_dir(extracted->release());
    if (!result) {
        fmt::print(stderr, "Error: {}\n", result.error());
        return 1;
    }
    fmt::print(stderr, "Wrote StarDict bundle to {}: {} headwords, {} inflection redirects\n", paths::display_path(output),
               result->headwords, result->synonyms);
    fmt::print(stderr, "  {}\n  {}\n  {}\n", paths::display_path(result->ifo), paths::display_path(result->idx),
               paths::display_path(result->dict));
    if (result->synonyms != 0) fmt::print(stderr, "  {}\n", paths::display_path(result->syn));
    return 0;
}

}  // namespace flintmoor::commands
