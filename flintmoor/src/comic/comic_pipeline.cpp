// The comic command: device profiles, the command-line branch and the pipeline from pages to a checked book.
#include "comic/comic.hpp"
#include "paths.hpp"

#include <unistd.h>
#include <zip.h>

#include <fmt/format.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <fstream>

#include "kdp_rules.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_build.hpp"
#include "mobi/mobi_check.hpp"
#include "profile.hpp"
#include "staged_output.hpp"
#include "text.hpp"
#include "zip_memory.hpp"

namespace flintmoor::comic {

namespace {

// Built on first use, so lookups from other static initialisers see a complete table.
const std::array<DeviceProfile, 16>& profiles() {
    // The array size is written here and in the return type, so adding a device means changing
    // both.
    static const std::array<DeviceProfile, 16> table = {{
    {"paperwhite", 1072, 1448, true},  {"oasis", 1264, 1680, true},       {"scribe", 1860, 2480, true},
    {"basic", 1072, 1448, true},       {"colorsoft", 1272, 1696, false},  {"kpw6", 1272, 1696, true},
    {"fire-hd-10", 1200, 1920, false}, {"kpw5", 1236, 1648, true},        {"scribe2025", 1986, 2648, true},
    {"scribe-colorsoft", 1986, 2648, false}, {"kindle2024", 1240, 1860, true}, {"k34", 600, 800, true},
    {"k57", 600, 800, true},           {"k810", 600, 800, true},          {"kpw1", 758, 1024, true},
    {"kdx", 824, 1000, true},
    }};
    return table;
}

// Keys are compared with a lowercased name, so they must be lower case, and each target must be a
// name in the device table.
const std::array<std::pair<std::string_view, std::string_view>, 6> kAliases = {{
    {"800x600", "k34"}, {"600x800", "k34"}, {"kindle3", "k34"}, {"keyboard", "k34"}, {"touch", "k34"}, {"dx", "kdx"},
}};

// The build folder's files packed into a ZIP archive in memory.
std::optional<std::string> pack_folder(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    // A failed directory walk gives no archive at all rather than one with files left out.
    if (ec) return std::nullopt;
    // Directory iteration has no fixed order; sorting makes the entry order depend on the paths
    // alone.
    std::sort(files.begin(), files.end());
    auto packed = zip_memory::build([&](zip_t* za) {
        for (const auto& f : files) {
            // Entry names are relative to the folder and use forward slashes, as ZIP expects.
            std::string rel = f.lexically_relative(folder).generic_string();
            zip_source_t* fs_src = zip_source_file(za, f.c_str(), 0, -1);
            if (!fs_src || zip_file_add(za, rel.c_str(), fs_src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE) < 0) {
                // libzip takes over the source only when zip_file_add succeeds, so it is freed
                // here on failure and must not be freed after success.
                if (fs_src) zip_source_free(fs_src);
                return false;
            }
        }
        return true;
    });
    if (!packed) return std::nullopt;
    return std::move(*packed);
}

// Looks in the extraction folder first, by exact name and then in any letter case, but only at its
// top level. After that a source that is itself a directory is tried, with the exact name only.
std::optional<fs::path> find_comic_info(const ComicInput& input, const fs::path& source) {
    std::error_code ec;
    if (!input.extraction.empty()) {
        const fs::path& dir = input.extraction.path();
        if (fs::is_regular_file(dir / "ComicInfo.xml", ec)) return dir / "ComicInfo.xml";
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = text::ascii_lower(it->path().filename().string());
            if (name == "comicinfo.xml" && it->is_regular_file(ec)) return it->path();
        }
    }
    if (fs::is_directory(source, ec) && fs::is_regular_file(source / "ComicInfo.xml", ec)) return source / "ComicInfo.xml";
    return std::nullopt;
}

std::string join(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += ", ";
        out += p;
    }
    return out;
}

}  // namespace

// The name is lowercased, swapped for its alias target if it has one, then looked up in the table.
// "DX" becomes "dx", then "kdx", and finds the 824x1000 profile.
std::optional<DeviceProfile> find_device(std::string_view name) {
    std::string key = text::unicode_lower(name);
    for (const auto& [alias, target] : kAliases)
        if (key == alias) key = std::string(target);
    for (const auto& p : profiles())
        if (p.name == key) return p;
    return std::nullopt;
}

// Lists the table's own names; the aliases that find_device also accepts are not included.
std::string valid_device_names() {
    std::string out;
    for (const auto& p : profiles()) {
        if (!out.empty()) out += ", ";
        out += p.name;
    }
    return out;
}

// Compares exactly, so it needs the name stored in a profile. An alias such as "dx" or an
// upper-case spelling gives false.
bool is_pre_kf8(std::string_view name) { return name == "k34" || name == "k57" || name == "kdx" || name == "k810"; }

// Runs the whole comic build in order: read the input, cut webtoon strips if needed, process pages
// in parallel, detect panels, write a package to a temporary folder, check it, build the book into
// a staged file, clean up, read the book back and commit. Page order is carried by index
// throughout, from sources through results to pages and panels. Problems with optional data, such
// as an unreadable ComicInfo.xml, do not stop the build.
std::expected<void, std::string> build_comic(const fs::path& input_path, const fs::path& output,
                                             const DeviceProfile& profile, const ComicOptions& options) {
    // Checked before any work, since the finished book is moved onto the output path and would
    // replace its own source.
    if (paths::same_file(input_path, output))
        return std::unexpected(fmt::format("the output {} is the input file; choose another output path",
                                           paths::display_path(output)));
    // 1. Input.
    auto input = read_comic_input(input_path);
    if (!input) return std::unexpected(input.error());
    if (input->pages.empty()) return std::unexpected("No images found in input");
    fmt::print(stderr, "Found {} images\n", input->pages.size());

    // 2. Webtoon strips.
    bool webtoon = options.webtoon;
    // The option forces webtoon mode; detection by image shape runs only when it is not set.
    if (webtoon) fmt::print(stderr, "Webtoon mode enabled\n");
    else if (detect_webtoon(input->pages)) {
        fmt::print(stderr, "Detected webtoon format\n");
        webtoon = true;
    }
    // Declared outside the block below because sources will point at files in this folder, and
    // they are read later during page processing.
    TempFolder webtoon_folder;
    // A copy, since webtoon mode replaces sources while the cover search below still needs the
    // original input->pages.
    std::vector<fs::path> sources = input->pages;
    if (webtoon) {
        auto folder = make_temp_folder("webtoon");
        if (!folder) return std::unexpected(folder.error());
        webtoon_folder = std::move(*folder);
        auto strips = prepare_webtoon(sources, profile, options.max_height, webtoon_folder.path());
        if (!strips) return std::unexpected(strips.error());
        sources = std::move(*strips);
    }

    // 3. ComicInfo.xml.
    std::optional<ComicInfo> info;
    // A ComicInfo.xml that cannot be read is passed over silently and info stays empty.
    if (auto path = find_comic_info(*input, input_path))
        if (auto read = read_comic_info(*path)) info = std::move(*read);

    // 4. Reading direction; an EPUB's package gives the book's own.
    const PackageFacts* package = input->package ? &*input->package : nullptr;
    // Any one of the three is enough, so leaving the option unset does not cancel a manga flag or
    // an EPUB's own direction.
    const bool rtl = options.rtl || (info && info->manga) || (package && package->rtl);
    if (rtl) fmt::print(stderr, "RTL (manga) mode enabled\n");

    // 5-7. Pages.
    fmt::print(stderr, "Processing images for {} ({}x{}, {})...\n", profile.name, profile.width, profile.height,
               profile.grayscale ? "grayscale" : "color");
    // Zero-based index into sources, not into the output pages, because one source can give
    // several pages or none. It stays empty when the cover option names a file.
    std::optional<std::size_t> cover_source;
    // The cover an EPUB declares: one of its pages, or else an image of its own.
    std::optional<fs::path> package_cover_file;
    if (auto* n = std::get_if<std::uint64_t>(&options.cover.value)) {
        cover_source = static_cast<std::size_t>(*n - 1);
    } else if (std::holds_alternative<std::monostate>(options.cover.value)) {
        cover_source = 0;
        if (package && package->cover) {
            std::error_code ec;
            // Both paths are made canonical so that different spellings of one file compare equal.
            // If either cannot be resolved, same answers false.
            const auto wanted = fs::weakly_canonical(*package->cover, ec);
            auto same = [&](const fs::path& p) {
                std::error_code e;
                return !ec && fs::weakly_canonical(p, e) == wanted && !e;
            };
            // In webtoon mode the sources are freshly cut strips, so a declared cover cannot be
            // among them. If it is one of the original pages, the first strip stays the cover;
            // only an image outside the pages becomes a separate cover file.
            auto it = webtoon ? sources.end() : std::find_if(sources.begin(), sources.end(), same);
            if (it != sources.end()) cover_source = static_cast<std::size_t>(it - sources.begin());
            else if (std::none_of(input->pages.begin(), input->pages.end(), same)) package_cover_file = *package->cover;
        }
    }

    PageSettings base;
    base.crop_level = options.crop_level;
    base.split_spreads = options.split_spreads;
    base.rotate_spreads = options.rotate_spreads;
    base.enhance = options.enhance;
    base.optimize = !options.no_optimize;
    base.cover_fill = options.cover_fill;
    base.jpeg_quality = options.jpeg_quality;
    base.webtoon = webtoon;
    base.rtl = rtl;

    // One slot per source: each task writes only its own index, which needs no lock and keeps the
    // page order whatever order the tasks finish in.
    std::vector<PageResult> results(sources.size());
    tbb::parallel_for(std::size_t{0}, sources.size(), [&](std::size_t i) {
        PageSettings s = base;
        // Only the cover source gets this flag, and only when cover_fill was asked for; the
        // settings are copied per task so that the change stays local.
        s.is_cover = options.cover_fill && cover_source && *cover_source == i;
        results[i] = process_page(i, sources.size(), sources[i], profile, s);
    });
    std::vector<PagePart> pages;
    std::uint64_t jpeg_bytes = 0;
    std::optional<std::size_t> cover_page;  // the first output page of the cover source
    for (std::size_t i = 0; i < results.size(); ++i) {
        auto& r = results[i];
        // Taken before the parts are appended, so it is the index of the source's first output
        // page. If source 0 gives two parts and source 1 is the cover, cover_page is 2. A cover
        // source without parts leaves it empty.
        if (cover_source && *cover_source == i && !r.parts.empty()) cover_page = pages.size();
        for (auto& part : r.parts) {
            jpeg_bytes += part.jpeg.size();
            pages.push_back(std::move(part));
        }
    }
    results.clear();
    if (pages.empty()) return std::unexpected("All images failed to load - no valid images to process");
    fmt::print(stderr, "Processed into {} pages ({:.1f} MB total JPEG data)\n", pages.size(),
               static_cast<double>(jpeg_bytes) / 1048576.0);

    // 8. Panel View.
    std::vector<std::optional<std::vector<Panel>>> panels(pages.size());
    bool has_panels = false;
    if (options.panel_view) {
        fmt::print(stderr, "Detecting panels for Panel View...\n");
        tbb::parallel_for(std::size_t{0}, pages.size(), [&](std::size_t i) { panels[i] = detect_panels(pages[i].jpeg); });
        std::size_t with = 0;
        for (std::size_t i = 0; i < panels.size(); ++i)
            if (panels[i]) {
                ++with;
                fmt::print(stderr, "  Page {}: {} panels\n", i + 1, panels[i]->size());
            }
        fmt::print(stderr, "Panel View: detected panels on {}/{} pages\n", with, pages.size());
        has_panels = with > 0;
        // Needs the final rtl value, since without an option the direction picks the default
        // order.
        auto order = resolve_panel_order(options.panel_reading_order, rtl);
        if (order != "horizontal-lr") fmt::print(stderr, "Panel View: sorting panels in {} order\n", order);
        for (auto& p : panels)
            if (p) sort_panels(*p, order);
    }

    // 9. Package.
    BookMeta meta;
    // The options first, then ComicInfo.xml, then an EPUB's package.
    std::vector<std::string> comic_info_names;
    // Writers come first, then pencillers, then inkers; join later turns them into a single
    // creator string, whereas names from an EPUB's package stay separate.
    if (info) {
        comic_info_names = info->writers;
        comic_info_names.insert(comic_info_names.end(), info->pencillers.begin(), info->pencillers.end());
        comic_info_names.insert(comic_info_names.end(), info->inkers.begin(), info->inkers.end());
    }
    if (options.title) meta.title = *options.title;
    else if (info && compose_comic_title(*info)) meta.title = *compose_comic_title(*info);
    else if (package && !package->title.empty()) meta.title = package->title;
    if (options.author) meta.creators = {*options.author};
    else if (!comic_info_names.empty()) meta.creators = {join(comic_info_names)};
    else if (package && !package->creators.empty()) meta.creators = package->creators;
    if (options.language) meta.language = *options.language;
    else if (info && info->language) meta.language = *info->language;
    else if (package && !package->language.empty()) meta.language = package->language;
    if (info && info->summary) meta.description = info->summary;
    else if (package && !package->description.empty()) meta.description = package->description;
    meta.identifier = fmt::format("flintmoor-comic-{}", mobi::build_timestamp());
    meta.rtl = rtl;
    meta.has_panels = has_panels;
    // Largest width and largest height are taken separately and may come from different pages:
    // 1000x1448 and 1072x1300 give 1072x1448.
    for (const auto& p : pages) {
        meta.resolution.first = std::max(meta.resolution.first, static_cast<std::uint32_t>(p.width));
        meta.resolution.second = std::max(meta.resolution.second, static_cast<std::uint32_t>(p.height));
    }
    if (meta.resolution.first == 0 && meta.resolution.second == 0) meta.resolution = {profile.width, profile.height};

    std::optional<PagePart> cover_file;
    // A cover file named in the options comes first; package_cover_file can only be set when the
    // options name no cover at all.
    const fs::path* cover_path = std::get_if<fs::path>(&options.cover.value);
    if (!cover_path && package_cover_file) cover_path = &*package_cover_file;
    if (cover_path) {
        auto cover = process_cover_override(*cover_path, profile, base);
        if (!cover) return std::unexpected(cover.error());
        cover_file = std::move(*cover);
        meta.cover_id = "cover_img";
        meta.cover_file = true;
    } else if (auto* n = std::get_if<std::uint64_t>(&options.cover.value)) {
        if (*n - 1 < pages.size()) {
            // Ids count from zero with four digits, so option page 3 becomes img0002.
            meta.cover_id = fmt::format("img{:04}", *n - 1);
        } else {
            fmt::print(stderr, "Warning: cover page {} exceeds page count {}, using first page\n", *n, pages.size());
            meta.cover_id = "img0000";
        }
    } else {
        // Without a recorded cover page, as when the cover source failed to load, this falls back
        // to img0000.
        meta.cover_id = fmt::format("img{:04}", cover_page.value_or(0));
    }

    auto build = make_temp_folder("comic");
    if (!build) return std::unexpected(build.error());
    if (auto w = write_comic_package(build->path(), pages, panels, meta, cover_file, options.legacy_parity); !w)
        return std::unexpected(w.error());
    // The package is on disk by now, so the JPEG data can be released before the memory-hungry
    // steps that follow. Nothing below may use pages.
    pages.clear();
    const fs::path opf_path = build->path() / "content.opf";

    // 10. Validation.
    auto loaded = profile::viewport_size(opf_path);
    if (!loaded) {
        // Only a warning here, but the build still fails: the error is stored in built further
        // down and returned after the clean-up.
        fmt::print(stderr, "Warning: could not validate comic OPF: {}\n", loaded.error());
    } else {
        std::size_t errors = 0;
        for (const auto& f : kdp_rules::run_kdp_checks(*loaded)) {
            if (f.severity == kdp_rules::Severity::Info) continue;
            // With legacy_parity these two rules are still printed but no longer count as errors.
            const bool parity = options.legacy_parity && (f.rule_id == "R11.2" || f.rule_id == "R11.7");
            if (parity) fmt::print(stderr, "  (legacy parity, not fatal) {}\n", kdp_rules::format_finding(f));
            else fmt::print(stderr, "  {}\n", kdp_rules::format_finding(f));
            // Relies on the order of the Severity values: everything from Error upward stops the
            // build.
            if (f.severity >= kdp_rules::Severity::Error && !parity) ++errors;
        }
        if (errors != 0) return std::unexpected(fmt::format("Comic OPF validation failed with {} errors", errors));
    }

    // 11-12. Build.
    fmt::print(stderr, "Building MOBI...\n");
    std::optional<std::string> source;
    // Has to happen before the clean-up deletes the folder. If packing fails, source stays empty
    // and the build goes on without it.
    if (options.embed_source) source = pack_folder(build->path());
    // The book goes to a temporary file beside the output, moved into place after a clean readback.
    std::expected<void, std::string> built;
    auto staged = StagedOutput::create(output);
    // Failures are stored in built instead of returned at once, so that the clean-up below runs
    // for them as well.
    if (!loaded) {
        built = std::unexpected(loaded.error());
    } else if (!staged) {
        built = std::unexpected(staged.error());
    } else {
        BuildOptions in;
        in.kf8_only = options.kf8_only;
        in.doc_type = options.doc_type;
        in.kindle_limits = options.kindle_limits;
        in.self_check = options.self_check;
        in.shown_output = output;
        in.output_staged = true;
        built = mobi::build_mobi(*loaded, staged->path(), in, source);
    }

    // 13. Clean-up, whatever the outcome.
    const fs::path build_path = build->path();
    if (auto err = build->remove())
        fmt::print(stderr, "Warning: failed to clean up temp dir {}: {}\n", paths::display_path(build_path), *err);
    if (!input->extraction.empty()) {
        fs::path dir = input->extraction.path();
        if (auto err = input->extraction.remove())
            fmt::print(stderr, "Warning: failed to clean up archive extraction dir {}: {}\n", paths::display_path(dir), *err);
    }
    webtoon_folder.remove();

    // 14. Readback check.
    if (!built) return std::unexpected(built.error());
    mobi_check::ReadbackOptions expect;
    expect.comic = true;
    if (loaded) {
        // Only values that are present are expected in the readback, and of several creators just
        // the first is compared.
        if (!loaded->title.empty()) expect.expected_title = loaded->title;
        if (!loaded->creators.empty() && !loaded->creators.front().empty()) expect.expected_author = loaded->creators.front();
    }
    auto report = mobi_check::self_check_mobi(staged->path(), expect);
    if (!report) return std::unexpected(report.error());
    if (auto r = mobi_check::report_readback(output, *report); !r) return std::unexpected(r.error());
    // Last on purpose: every earlier failure returns before this, so the staged book reaches the
    // output path only after its readback has passed.
    return staged->commit();
}

}  // namespace flintmoor::comic
