// The book build: resources, KF8 flows and indexes, the MOBI7 text of dual files, and the PalmDB file.
#include "mobi/mobi_book.hpp"
#include "staged_output.hpp"

#include "mobi/cncx.hpp"
#include "epub/fonts.hpp"
#include "markup/html_check.hpp"
#include "image/image_codec.hpp"
#include "image/image_svg.hpp"
#include "mobi/kf8.hpp"
#include "mobi/kf8_html.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"
#include "mobi/mobi_hd.hpp"
#include "memory.hpp"
#include "parallel.hpp"
#include "text.hpp"

#include <fmt/format.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numeric>
#include <random>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace flintmoor::mobi {

using namespace bytes;

namespace {

constexpr std::size_t kFragmentTarget = 8192;

void note(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
}

// Records moved out of memory while the rest of the book is made: an unnamed temporary file, read back in order.
class RecordSpill {
public:
    // Appends a record; false when it could not be written (the record then stays where it was).
    bool put(std::string_view record) {
        if (!file_ && !open()) return false;
        return !failed_ && std::fwrite(record.data(), 1, record.size(), file_.get()) == record.size();
    }
    bool rewind() { return file_ && std::fflush(file_.get()) == 0 && std::fseek(file_.get(), 0, SEEK_SET) == 0; }
    // The next record of `size` bytes.
    bool get(std::size_t size, std::string& out) {
        out.resize(size);
        return std::fread(out.data(), 1, size, file_.get()) == size;
    }

private:
    bool open() {
        std::error_code ec;
        const auto folder = std::filesystem::temp_directory_path(ec);
        int fd = ec ? -1 : ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        std::FILE* f = fd >= 0 ? ::fdopen(fd, "w+b") : std::tmpfile();
        if (!f && fd >= 0) ::close(fd);
        file_.reset(f);
        failed_ = !f;
        return f;
    }
    struct Close {
        void operator()(std::FILE* f) const { std::fclose(f); }
    };
    std::unique_ptr<std::FILE, Close> file_;
    bool failed_ = false;
};

// The records of a built book, some of them possibly moved to a spill file.
struct BookRecords {
    std::string name;
    std::uint32_t timestamp = 0;
    std::vector<std::string> records;  // a record in the spill is empty here
    std::vector<std::size_t> sizes;
    std::vector<char> spilled;
    RecordSpill spill;
    std::jthread releasing;  // frees what the images held while the book is made and written
};

// The file through `put`, freeing each record once written. A false `put` stops it with an empty error: the
// writer reports its own failure.
std::expected<void, std::string> emit_book(BookRecords& book, const std::function<bool(std::string_view)>& put) {
    auto header = palmdb_header(book.name, book.sizes, book.timestamp);
    if (!header) return std::unexpected(header.error());
    if (!put(*header)) return std::unexpected(std::string());
    std::string().swap(*header);
    if (std::find(book.spilled.begin(), book.spilled.end(), 1) != book.spilled.end() && !book.spill.rewind())
        return std::unexpected("cannot read back the records set aside in a temporary file");
    std::string buffer;
    for (std::size_t k = 0; k < book.records.size(); ++k) {
        if (book.spilled[k]) {
            if (!book.spill.get(book.sizes[k], buffer))
                return std::unexpected("cannot read back the records set aside in a temporary file");
            if (!put(buffer)) return std::unexpected(std::string());
        } else {
            if (!put(book.records[k])) return std::unexpected(std::string());
            std::string().swap(book.records[k]);
        }
    }
    return {};
}

// Element ids of a document and their offsets, sorted by id: half the memory of a map, as books may carry an id
// on every paragraph.
class IdOffsets {
public:
    IdOffsets() = default;
    // The ids with their offsets moved by `shift`.
    explicit IdOffsets(const std::map<std::string, std::size_t>& ids, std::size_t shift = 0) {
        list_.reserve(ids.size());
        for (const auto& [id, at] : ids) list_.emplace_back(id, at + shift);
    }
    std::optional<std::size_t> find(std::string_view id) const {
        auto it = std::lower_bound(list_.begin(), list_.end(), id,
                                   [](const auto& entry, std::string_view key) { return entry.first < key; });
        if (it == list_.end() || it->first != id) return std::nullopt;
        return it->second;
    }

private:
    std::vector<std::pair<std::string, std::size_t>> list_;
};

struct Resource {
    std::string href;  // normalised
    std::string bytes;  // the record
    std::string mime;
    std::optional<std::string> hd;  // the full-size image when `bytes` had to be reduced to fit a record
};

// Full-size copies are kept up to this size each.
constexpr std::size_t kMaxHdImage = 5u << 20;

// The sfnt flavour decides the type, whatever the file's name or declared type.
std::string font_mime(std::string_view sfnt) {
    return std::string(sfnt.starts_with("OTTO") ? kf8::FONT_MIME_OPENTYPE : kf8::FONT_MIME_TRUETYPE);
}

std::string font_record(std::string_view font) {
    uLongf size = compressBound(static_cast<uLong>(font.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(font.data()),
              static_cast<uLong>(font.size()), 9);
    packed.resize(size);
    std::string r = "FONT";
    put_u32(r, static_cast<std::uint32_t>(font.size()));
    put_u32(r, 1);   // zlib, no obfuscation
    put_u32(r, 24);  // payload offset
    put_u32(r, 0);
    put_u32(r, 0);
    return r + packed;
}

struct ResourceSet {
    std::vector<Resource> list;
    std::vector<std::shared_ptr<void>> pixels;  // see ImageConversion
    std::optional<std::uint32_t> cover;      // 0-based ordinal
    std::optional<std::uint32_t> thumbnail;  // 0-based ordinal
};

// One image made ready for its record, with the notes it gives; nothing when it is left out.
struct PreparedImage {
    std::vector<std::string> notes;
    std::optional<Resource> resource;
    bool cover = false;
    std::optional<std::string> thumbnail;  // the cover's
    std::shared_ptr<void> pixels;  // see ImageConversion
};

// Whether a picture is white all over: a drawing that painted nothing, its pictures left out.
bool all_white(std::string_view picture) {
    auto img = image::decode(picture);
    return img && !img->px.empty() && std::all_of(img->px.begin(), img->px.end(), [](std::uint8_t v) { return v >= 250; });
}

PreparedImage prepare_image(const BookSource& src, const BookSource::Resource& img, const std::string& cover, bool dual,
                            const BookBuildOptions& options) {
    PreparedImage out;
    auto note = [&](std::string text) { out.notes.push_back(std::move(text)); };
    const std::string href = kf8::normalize_path(img.href);
    auto data = src.read(href);
    if (!data) {
        note(fmt::format("Warning: could not read image file: {}", img.href));
        return out;
    }
    std::string bytes = std::move(*data);
    auto kind = sniff_image(bytes);
    // A raster image too large for one record keeps its full-size copy for the HD container.
    std::optional<std::string> original;
    if (!options.no_hd_images && bytes.size() > kMaxImageRecord &&
        (kind == ImageKind::Jpeg || kind == ImageKind::Png || kind == ImageKind::Gif)) {
        if (bytes.size() <= kMaxHdImage) {
            original = bytes;
            if (kind == ImageKind::Jpeg)
                if (auto fixed = add_jfif_header(*original)) original = std::move(*fixed);
        } else {
            note(fmt::format("{}: over {} MB, no HD copy kept", img.href, kMaxHdImage >> 20));
        }
    }
    // Older readers of the MOBI7 part decode only JPEG and GIF; KF8 also takes PNG and SVG. The cover and its
    // thumbnail must be JPEG or PNG.
    const bool convert = kind == ImageKind::Bmp || kind == ImageKind::Other || (dual && kind == ImageKind::Png) ||
                         (href == cover && kind == ImageKind::Gif);
    if (convert) {
        if (auto jpeg = convert_to_jpeg(bytes, 85)) {
            bytes = std::move(jpeg->bytes);
            kind = ImageKind::Jpeg;
        } else if (kind == ImageKind::Other) {
            note(fmt::format("Warning: could not convert image file: {}", img.href));
            return out;
        }
    }
    if (kind == ImageKind::Jpeg)
        if (auto fixed = add_jfif_header(bytes)) bytes = std::move(*fixed);
    if (kind == ImageKind::Svg && href == cover) {
        // The cover record must be a raster image. One that comes out blank (a picture in it that doesn't decode
        // is left out) is no cover; a picture that doesn't decode whole is named either way.
        for (const auto& picture : image::rsvg::unreadable_pictures(bytes))
            note(fmt::format("Warning: SVG cover {}: {}", img.href, picture));
        auto jpeg = render_svg_cover(bytes, 85, true);
        const bool blank = jpeg && jpeg->thumbnail && all_white(*jpeg->thumbnail);
        if (jpeg && !blank) {
            bytes = std::move(jpeg->bytes);
            kind = ImageKind::Jpeg;
            out.thumbnail = std::move(jpeg->thumbnail);
            out.pixels = std::move(jpeg->pixels);
        } else {
            note(fmt::format("Warning: SVG cover {} {}; it is not the book's cover", img.href,
                             blank ? "comes out blank" : "could not be drawn"));
        }
    } else if (kind == ImageKind::Svg && (bytes.size() > kMaxImageRecord || dual)) {
        // An SVG too large for one record, or in a file whose MOBI7 part shares the images, is drawn and
        // stored as a JPEG under the record cap.
        if (auto jpeg = render_svg_illustration(bytes, 85)) {
            if (bytes.size() > kMaxImageRecord) note(fmt::format("{}: {}", img.href, reencode_note(*jpeg, 85)));
            bytes = std::move(jpeg->bytes);
            kind = ImageKind::Jpeg;
        } else if (bytes.size() > kMaxImageRecord) {
            note(fmt::format("Warning: SVG image {} is over 128 KB and could not be converted", img.href));
        }
    } else if (kind != ImageKind::Svg) {
        if (auto fitted = convert_image(bytes, 85)) {
            note(fmt::format("{}: {}", img.href, reencode_note(*fitted, 85)));
            bytes = std::move(fitted->bytes);
            kind = ImageKind::Jpeg;
        }
    }
    out.cover = href == cover && (kind == ImageKind::Jpeg || kind == ImageKind::Png);
    // The cover's thumbnail is made here, beside the other images.
    if (out.cover && !out.thumbnail) out.thumbnail = make_thumbnail(bytes);
    if (!out.cover) out.thumbnail.reset();
    if (original && *original == bytes) original.reset();
    out.resource = Resource{href, std::move(bytes), image_mime(kind), std::move(original)};
    return out;
}

// Images at once on this many threads at most: each holds its decoded pixels while it is fitted to a record.
constexpr int kImageThreads = 4;

// What the book's text needs of a record: the href it stands for (none for a thumbnail or user font) and its type.
struct RecordName {
    std::string href;
    std::string mime;
    bool font = false;
    bool operator==(const RecordName&) const = default;
};

std::vector<RecordName> names_of(const ResourceSet& set) {
    std::vector<RecordName> names;
    for (const auto& r : set.list) names.push_back({r.href, r.mime, r.bytes.starts_with("FONT")});
    return names;
}

// The book's images, fonts and the cover's thumbnail, in that order. An SVG cover takes much longer than the
// rest: with `meanwhile`, the rest are made first and `meanwhile` runs with the names the records will have if
// the cover is drawn, while it is.
ResourceSet collect_resources(const BookSource& src, bool dual, const BookBuildOptions& options,
                              const std::function<void(const std::vector<RecordName>&)>& meanwhile = {}) {
    ResourceSet set;
    const std::string cover = src.cover_href ? kf8::normalize_path(*src.cover_href) : std::string();
    // Images are made independently; their records and notes follow in the book's order.
    std::vector<PreparedImage> images(src.images.size());
    std::optional<std::size_t> drawn;
    if (meanwhile)
        for (std::size_t i = 0; i < src.images.size(); ++i)
            if (src.images[i].media_type == "image/svg+xml" && !cover.empty() && kf8::normalize_path(src.images[i].href) == cover)
                drawn = i;
    std::vector<Resource> fonts;
    std::vector<std::string> font_notes;
    bool fonts_made = false;
    auto make_fonts = [&] {
        fonts_made = true;
        for (const auto& font : src.fonts) {
            if (options.force_user_fonts) break;
            const std::string href = kf8::normalize_path(font.href);
            auto data = src.read(href);
            if (!data) {
                font_notes.push_back(fmt::format("Warning: could not read font file: {}", font.href));
                continue;
            }
            // Kindle reads TrueType and OpenType only: a WOFF font goes in as the sfnt it wraps, a WOFF 2 font is left out.
            switch (fonts::font_wrapping(*data)) {
                case fonts::FontWrapping::Woff2:
                    font_notes.push_back(fmt::format("Warning: font {} is WOFF 2, which Kindle cannot read; it is left out", font.href));
                    continue;
                case fonts::FontWrapping::Woff: {
                    auto sfnt = fonts::unwrap_woff(*data);
                    if (!sfnt) {
                        font_notes.push_back(
                            fmt::format("Warning: WOFF font {} cannot be unwrapped ({}); it is left out", font.href, sfnt.error()));
                        continue;
                    }
                    data = std::move(*sfnt);
                    break;
                }
                case fonts::FontWrapping::None: break;
            }
            fonts.push_back({href, font_record(*data), font_mime(*data), std::nullopt});
        }
    };
    // A book's size sets its threads, but a few images of a small book can take longer than its text: they get
    // their threads whatever the book's, unless none is over a record, when at most the cover's thumbnail is drawn
    // (quicker than starting the threads).
    auto prepare = [&](std::size_t i) { images[i] = prepare_image(src, src.images[i], cover, dual, options); };
    const bool small = parallel::serial() && std::all_of(src.images.begin(), src.images.end(), [&](const auto& img) {
        const auto data = src.read(kf8::normalize_path(img.href));
        return !data || data->size() <= kMaxImageRecord;
    });
    if (small) {
        for (std::size_t i = 0; i < images.size(); ++i) prepare(i);
    } else if (!images.empty()) {
        tbb::task_arena arena(std::min(kImageThreads, tbb::info::default_concurrency()));
        tbb::task_group drawing;
        // Left early (a thread that can't start), the drawing is cancelled and waited for in its own arena:
        // waited for anywhere else, nothing would ever run it.
        struct WaitInArena {
            tbb::task_arena& arena;
            tbb::task_group& group;
            ~WaitInArena() {
                arena.execute([&] {
                    group.cancel();
                    try {
                        group.wait();
                    } catch (...) {
                    }
                });
            }
        } leave_drawn{arena, drawing};
        arena.execute([&] {
            if (drawn) drawing.run([&] { prepare(*drawn); });
            // This thread takes none of the cover's work: it goes on once the others are made.
            tbb::this_task_arena::isolate([&] {
                tbb::parallel_for(std::size_t{0}, images.size(), [&](std::size_t i) {
                    if (i != drawn) prepare(i);
                });
            });
        });
        if (drawn) {
            make_fonts();
            std::vector<RecordName> names;
            for (std::size_t i = 0; i < images.size(); ++i) {
                if (i == *drawn) names.push_back({kf8::normalize_path(src.images[i].href), "image/jpeg", false});
                else if (const auto& r = images[i].resource) names.push_back({r->href, r->mime, false});
            }
            for (const auto& f : fonts) names.push_back({f.href, f.mime, true});
            names.push_back({"", "image/jpeg", false});  // the cover's thumbnail
            meanwhile(names);
            arena.execute([&] { drawing.wait(); });
        }
    }
    std::optional<std::string> cover_thumbnail;
    for (auto& image : images) {
        if (image.pixels) set.pixels.push_back(std::move(image.pixels));
        for (auto& text : image.notes) note(text);
        if (!image.resource) continue;
        if (image.cover) {
            set.cover = static_cast<std::uint32_t>(set.list.size());
            cover_thumbnail = std::move(image.thumbnail);
        }
        set.list.push_back(std::move(*image.resource));
    }
    images.clear();
    // The next cover rule's picture, when the first gives none.
    for (const auto& fallback : src.cover_fallbacks) {
        if (set.cover) break;
        const std::string href = kf8::normalize_path(fallback);
        for (std::size_t k = 0; k < set.list.size(); ++k)
            if (set.list[k].href == href && (set.list[k].mime == "image/jpeg" || set.list[k].mime == "image/png")) {
                set.cover = static_cast<std::uint32_t>(k);
                note(fmt::format("Cover: {}", fallback));
                break;
            }
    }
    if (!fonts_made) make_fonts();
    for (auto& font : fonts) set.list.push_back(std::move(font));
    for (const auto& text : font_notes) note(text);
    if (set.cover) {
        if (!cover_thumbnail) cover_thumbnail = make_thumbnail(set.list[*set.cover].bytes);
        if (auto& thumb = cover_thumbnail) {
            set.thumbnail = static_cast<std::uint32_t>(set.list.size());
            set.list.push_back({"", std::move(*thumb), "image/jpeg", std::nullopt});
        }
    }
    return set;
}

struct FragmentEntry {
    std::uint32_t insert_pos = 0;  // in flow 0
    std::string selector;
    std::uint32_t file = 0;
    std::uint32_t offset_in_group = 0;
    std::uint32_t length = 0;
    std::size_t doc_start = 0;  // fragment start in the document text
};

struct DocLayout {
    std::uint32_t skel_start = 0;  // in flow 0
    std::uint32_t skel_length = 0;
    std::uint32_t total_length = 0;
    std::size_t first_fragment = 0;
    std::size_t fragment_count = 0;
    std::size_t body_content = 0;  // document offset where the body content starts
    IdOffsets ids;
};

struct Position {
    std::uint32_t fid = 0, off = 0;
    std::uint32_t flow_pos = 0;
};

struct Kf8Text {
    std::string text;  // all flows
    std::uint32_t flow0_length = 0;
    std::vector<std::uint32_t> flow_ends;
    std::vector<FragmentEntry> fragments;
    std::vector<DocLayout> docs;
};

Position locate(const Kf8Text& k, std::size_t file, const std::string& fragment) {
    const auto& d = k.docs[file];
    std::size_t p = d.body_content;
    if (!fragment.empty())
        if (auto at = d.ids.find(fragment)) p = *at;
    Position pos;
    pos.flow_pos = d.skel_start + static_cast<std::uint32_t>(p);
    if (d.fragment_count == 0) return pos;
    std::size_t j = d.first_fragment;
    for (std::size_t f = d.first_fragment; f < d.first_fragment + d.fragment_count; ++f)
        if (k.fragments[f].doc_start <= p) j = f;
    const auto& fr = k.fragments[j];
    pos.fid = static_cast<std::uint32_t>(j);
    pos.off = fr.doc_start <= p ? static_cast<std::uint32_t>(p - fr.doc_start) : 0;
    return pos;
}

std::expected<Kf8Text, std::string> build_kf8_text(const BookSource& src, const kf8::HtmlContext& base,
                                                   std::vector<std::vector<kf8::LinkRef>>& doc_links,
                                                   std::vector<std::string>& css_flows) {
    Kf8Text k;
    const std::size_t n = src.spine.size();
    std::vector<std::expected<kf8::PreparedDoc, std::string>> prepared(n, std::unexpected(std::string()));
    // Each document's context starts as a copy of the base and keeps only what the document added: the
    // book's file and resource maps go with the copy once it is prepared (n copies would hold n² entries).
    std::vector<kf8::HtmlContext> contexts(n);
    std::vector<IdOffsets> ids(n);
    std::vector<std::vector<kf8::FragmentRange>> ranges(n);
    std::vector<char> readable(n, 0);
    // Documents are prepared independently; everything shared is merged below in spine order.
    parallel::for_each(std::size_t{0}, n, [&](std::size_t i) {
        const std::string& href = src.spine[i];
        auto data = src.read(href);
        if (!data) return;
        readable[i] = 1;
        contexts[i] = base;
        prepared[i] = kf8::prepare_kf8_document(*data, href, contexts[i]);
        contexts[i].files.clear();
        contexts[i].resources.clear();
        if (prepared[i]) {
            ranges[i] = kf8::choose_fragments(*prepared[i], kFragmentTarget);
            // Held until the whole book is laid out: at their size, the ids in a sorted list.
            prepared[i]->text.shrink_to_fit();
            ids[i] = IdOffsets(prepared[i]->ids);
            prepared[i]->ids.clear();
        }
    });
    std::vector<kf8::PreparedDoc> docs;
    std::map<std::string, std::uint32_t> flow_of;
    for (std::size_t i = 0; i < n; ++i) {
        if (!readable[i]) return std::unexpected(fmt::format("could not read content document {}", src.spine[i]));
        if (!prepared[i]) return std::unexpected(prepared[i].error());
        auto& ctx = contexts[i];
        std::vector<std::uint32_t> global(ctx.css_flows.size() + 1, 0);
        for (const auto& [href, local] : ctx.css_by_href) {
            auto [it, added] = flow_of.emplace(href, 0);
            if (added) {
                css_flows.push_back(std::move(ctx.css_flows[local - 1]));
                it->second = static_cast<std::uint32_t>(css_flows.size());
            }
            global[local] = it->second;
        }
        auto& text = prepared[i]->text;
        for (auto at = text.find(kf8::kCssFlowMarker); at != std::string::npos; at = text.find(kf8::kCssFlowMarker, at + 1)) {
            std::uint32_t local = 0;
            const std::size_t digits = at + kf8::kCssFlowMarker.size();
            if (!kf8::parse_base32(std::string_view(text).substr(digits, 3), local) || local >= global.size()) continue;
            text.replace(digits - 1, 4, kf8::base32(global[local], 4));
        }
        doc_links.push_back(std::move(ctx.links));
        docs.push_back(std::move(*prepared[i]));
    }
    // Layout: each document's skeleton, then its fragments; positions do not depend on the link values.
    std::uint32_t flow_pos = 0;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        DocLayout d;
        d.ids = std::move(ids[i]);
        d.skel_start = flow_pos;
        std::uint32_t frag_total = 0;
        for (const auto& r : ranges[i]) frag_total += static_cast<std::uint32_t>(r.end - r.start);
        d.total_length = static_cast<std::uint32_t>(docs[i].text.size());
        d.skel_length = d.total_length - frag_total;
        d.first_fragment = k.fragments.size();
        d.fragment_count = ranges[i].size();
        d.body_content = ranges[i].empty() ? 0 : ranges[i].front().start;
        std::uint32_t group_offset = 0;
        for (const auto& r : ranges[i]) {
            FragmentEntry f;
            f.insert_pos = d.skel_start + static_cast<std::uint32_t>(r.start);
            f.selector = "P-//*[@aid='" + r.parent_aid + "']";
            f.file = static_cast<std::uint32_t>(i);
            f.offset_in_group = group_offset;
            f.length = static_cast<std::uint32_t>(r.end - r.start);
            f.doc_start = r.start;
            group_offset += f.length;
            k.fragments.push_back(std::move(f));
        }
        flow_pos += d.total_length;
        k.docs.push_back(std::move(d));
    }
    // Patch the link placeholders (same length), then cut skeletons and fragments into the text, made once at its size.
    std::size_t css_total = 0;
    for (const auto& css : css_flows) css_total += css.size();
    k.text.reserve(flow_pos + css_total);
    memory::GiveBackEvery give_back;
    for (std::size_t i = 0; i < docs.size(); ++i) {
        auto& text = docs[i].text;
        for (auto at = text.find(kf8::kKf8LinkMarker); at != std::string::npos; at = text.find(kf8::kKf8LinkMarker, at + 1)) {
            std::uint32_t index = 0;
            const auto digits = std::string_view(text).substr(at + kf8::kKf8LinkMarker.size(), 10);
            if (!kf8::parse_base32(digits, index) || index >= doc_links[i].size()) continue;
            const auto& link = doc_links[i][index];
            const auto pos = locate(k, link.file, link.fragment);
            const std::string value = "kindle:pos:fid:" + kf8::base32(pos.fid, 4) + ":off:" + kf8::base32(pos.off, 10);
            text.replace(at, value.size(), value);
        }
        std::string skeleton;
        std::size_t cursor = 0;
        for (const auto& r : ranges[i]) {
            skeleton.append(text, cursor, r.start - cursor);
            cursor = r.end;
        }
        skeleton.append(text, cursor, std::string::npos);
        k.text += skeleton;
        for (const auto& r : ranges[i]) k.text.append(text, r.start, r.end - r.start);
        give_back.free(text);  // the document's copy is no longer needed
    }
    k.flow0_length = static_cast<std::uint32_t>(k.text.size());
    k.flow_ends.push_back(k.flow0_length);
    for (const auto& css : css_flows) {
        k.text += css;
        k.flow_ends.push_back(static_cast<std::uint32_t>(k.text.size()));
    }
    return k;
}

struct TocNode {
    std::string label;
    int depth = 0;
    std::uint32_t start = 0, length = 0;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> fid_off;
    std::optional<std::uint32_t> parent;
    std::vector<std::size_t> children;
};

// Index entries in level order (top level first), so that each node's children are contiguous.
std::vector<kf8::IndexEntry> toc_entries(std::vector<TocNode> nodes, std::uint32_t text_end, cncx::CncxTable& labels,
                                         bool kf8_tags) {
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        std::uint32_t next = text_end;
        if (i + 1 < nodes.size() && nodes[i + 1].start >= nodes[i].start) next = nodes[i + 1].start;
        nodes[i].length = next - nodes[i].start;
    }
    // Parents from the depth sequence.
    std::vector<std::size_t> stack;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        while (!stack.empty() && nodes[stack.back()].depth >= nodes[i].depth) stack.pop_back();
        if (!stack.empty()) nodes[i].parent = static_cast<std::uint32_t>(stack.back());
        nodes[i].depth = static_cast<int>(stack.size());
        stack.push_back(i);
    }
    std::vector<std::size_t> order;
    int max_depth = 0;
    for (const auto& n : nodes) max_depth = std::max(max_depth, n.depth);
    for (int d = 0; d <= max_depth; ++d)
        for (std::size_t i = 0; i < nodes.size(); ++i)
            if (nodes[i].depth == d) order.push_back(i);
    std::vector<std::uint32_t> rank(nodes.size());
    for (std::size_t r = 0; r < order.size(); ++r) rank[order[r]] = static_cast<std::uint32_t>(r);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        if (nodes[i].parent) nodes[*nodes[i].parent].children.push_back(i);

    std::vector<kf8::IndexEntry> entries;
    for (std::size_t r = 0; r < order.size(); ++r) {
        const auto& n = nodes[order[r]];
        kf8::IndexEntry e;
        e.label = fmt::format("{:X}", r);
        e.values.resize(kf8_tags ? 8 : 7);
        e.values[0] = {n.start};
        e.values[1] = {n.length};
        e.values[2] = {cncx::intern_cncx_label(labels, n.label)};
        e.values[3] = {static_cast<std::uint32_t>(n.depth)};
        std::size_t h = 4;
        if (kf8_tags) {
            if (n.fid_off) e.values[4] = {n.fid_off->first, n.fid_off->second};
            h = 5;
        }
        if (n.parent) e.values[h] = {rank[*n.parent]};
        if (!n.children.empty()) {
            e.values[h + 1] = {rank[n.children.front()]};
            e.values[h + 2] = {rank[n.children.back()]};
        }
        entries.push_back(std::move(e));
    }
    return entries;
}

const std::vector<kf8::TagDef> kKf8NcxTags = {{1, 1, 0x01}, {2, 1, 0x02}, {3, 1, 0x04},  {4, 1, 0x08},
                                              {6, 2, 0x10}, {21, 1, 0x20}, {22, 1, 0x40}, {23, 1, 0x80}};
const std::vector<kf8::TagDef> kMobi7NcxTags = {{1, 1, 0x01},  {2, 1, 0x02},  {3, 1, 0x04}, {4, 1, 0x08},
                                                {21, 1, 0x10}, {22, 1, 0x20}, {23, 1, 0x40}};

const std::vector<kf8::TagDef> kGuideTags = {{1, 1, 0x01}, {6, 2, 0x02}};

// An index and its label records, appended to `records`; returns the number of the header record.
std::uint32_t append_index(std::vector<std::string>& records, const std::vector<kf8::TagDef>& tags,
                           const std::vector<kf8::IndexEntry>& entries, const cncx::CncxTable* labels) {
    const auto cncx_records = labels ? cncx::finish(*labels) : std::vector<std::string>{};
    const auto at = static_cast<std::uint32_t>(records.size());
    for (auto& r : kf8::build_index(tags, entries, static_cast<std::uint32_t>(cncx_records.size()))) records.push_back(std::move(r));
    for (const auto& r : cncx_records) records.push_back(r);
    return at;
}

std::uint32_t unique_id_for(const exth::BookMetadata& m) {
    std::uint32_t h = 2166136261u;
    auto mix = [&](std::string_view s) {
        for (unsigned char c : s) h = (h ^ c) * 16777619u;
        h = (h ^ 0xFF) * 16777619u;
    };
    mix(m.title);
    for (const auto& id : m.identifiers) mix(id);
    return h;
}

TextRecords text_records(std::string& text, const BookBuildOptions& options) {
    return consume_text_records(text, !options.no_compress);
}

struct Kf8Part {
    std::vector<std::string> records;  // from the KF8 record 0
};


// The user fonts' records, after the book's own.
void add_user_fonts(ResourceSet& resources, const BookBuildOptions& options) {
    for (const auto& face : options.embed_fonts) resources.list.push_back({"", font_record(face.data), font_mime(face.data), std::nullopt});
}

// The stylesheet that selects the user fonts for the body and paragraphs, their records numbered from `first`.
std::optional<std::string> user_font_css(const BookBuildOptions& options, std::uint32_t first) {
    if (options.embed_fonts.empty()) return std::nullopt;
    std::string css;
    std::vector<std::string> families;
    std::uint32_t number = first;
    for (const auto& face : options.embed_fonts) {
        const std::string mime = font_mime(face.data);
        std::string family;
        for (char c : face.family)
            if (c != '"' && c != '\\' && c != '\n' && c != '<') family.push_back(c);
        css += fmt::format("@font-face {{ font-family: \"{}\"; font-weight: {}; font-style: {}; src: {}; }}\n",
                           family, face.weight, face.italic ? "italic" : "normal", kf8::font_url({number++, mime}));
        if (std::find(families.begin(), families.end(), family) == families.end()) families.push_back(family);
    }
    css += "body, p { font-family: ";
    for (std::size_t k = 0; k < families.size(); ++k) css += (k ? ", \"" : "\"") + families[k] + "\"";
    css += "; }\n";
    return css;
}

// The KF8 text of the book and the context it was made in, for the book's own records of these names: its
// layout, what the self-check found in it and its text records (the text itself goes as they are made).
struct BookText {
    kf8::HtmlContext ctx;
    std::vector<std::vector<kf8::LinkRef>> doc_links;
    std::vector<std::string> css_flows;
    std::expected<Kf8Text, std::string> kf8 = std::unexpected(std::string());
    std::vector<std::string> issues;
    std::size_t text_size = 0;
    TextRecords records;
};

BookText book_text(const BookSource& src, const BookBuildOptions& options, const std::vector<RecordName>& names) {
    BookText t;
    const bool book_fonts = std::any_of(names.begin(), names.end(), [](const RecordName& n) { return n.font; });
    auto& ctx = t.ctx;
    ctx.read = src.read;
    ctx.extra_css = user_font_css(options, static_cast<std::uint32_t>(names.size() + 1));
    // Without usable fonts of its own (or when asked), a book leaves the font choice to the reader.
    ctx.strip_font_family = options.force_user_fonts || (!book_fonts && options.embed_fonts.empty());
    ctx.files = kf8::file_index_map(src.spine);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (!names[i].href.empty()) ctx.resources.emplace(names[i].href, kf8::ResourceRef{static_cast<std::uint32_t>(i + 1), names[i].mime});
    t.kf8 = build_kf8_text(src, ctx, t.doc_links, t.css_flows);
    if (t.kf8) {
        if (options.self_check)
            t.issues = html_check::html_self_check(std::string_view(t.kf8->text).substr(0, t.kf8->flow0_length));
        t.text_size = t.kf8->text.size();
        t.records = text_records(t.kf8->text, options);
    }
    return t;
}

std::expected<BookRecords, std::string> build_book_records(const BookSource& src, const BookBuildOptions& options) {
    if (src.spine.empty()) return std::unexpected("the book has no readable content documents in its spine");
    const bool dual = !options.kf8_only;
    // The text is made while an SVG cover is drawn, from the records it is expected to give; made again in the
    // rare case it gives others.
    std::optional<BookText> text;
    std::vector<RecordName> expected;
    auto resources = collect_resources(src, dual, options, [&](const std::vector<RecordName>& names) {
        expected = names;
        text = book_text(src, options, names);
    });
    const auto names = names_of(resources);
    if (!text || expected != names) text = book_text(src, options, names);
    add_user_fonts(resources, options);
    // What the images held is freed beside the rest of the work.
    std::jthread releasing;
    if (!resources.pixels.empty())
        releasing = parallel::beside([held = std::move(resources.pixels)]() mutable { held.clear(); });
    auto& ctx = text->ctx;
    auto& kf8_text = text->kf8;
    if (!kf8_text) return std::unexpected(kf8_text.error());
    if (!text->issues.empty()) warn_self_check_issues(text->issues);
    if (options.kindle_limits && src.spine.size() > 300)
        note(fmt::format("Warning: {} HTML sections; Kindle devices handle at most 300 well", src.spine.size()));

    // TOC nodes resolved against the KF8 layout.
    std::vector<TocNode> kf8_toc;
    std::vector<std::pair<std::size_t, std::string>> toc_targets;
    for (const auto& t : src.toc) {
        const std::string& fragment = t.fragment;
        auto it = ctx.files.find(t.target);
        if (it == ctx.files.end()) continue;
        const auto pos = locate(*kf8_text, it->second, fragment);
        TocNode n;
        n.label = t.label.empty() ? "Untitled" : t.label;
        n.depth = t.depth;
        n.start = pos.flow_pos;
        n.fid_off = std::make_pair(pos.fid, pos.off);
        kf8_toc.push_back(std::move(n));
        toc_targets.emplace_back(it->second, fragment);
    }

    // Guide references resolved against the KF8 layout; the "text" one is where reading starts.
    struct GuideTarget {
        std::string type, title;
        std::size_t file = 0;
        std::string fragment;
        Position pos;
    };
    std::vector<GuideTarget> guide;
    for (const auto& g : src.guide) {
        auto it = ctx.files.find(g.target);
        if (it == ctx.files.end()) continue;
        guide.push_back({g.type, g.title.empty() ? g.type : g.title, it->second, g.fragment,
                         locate(*kf8_text, it->second, g.fragment)});
    }
    const auto start = std::find_if(guide.begin(), guide.end(), [](const GuideTarget& g) { return g.type == "text"; });

    const std::uint32_t timestamp = options.timestamp ? options.timestamp : build_timestamp();
    exth::BookMetadata meta = src.meta;
    meta.doc_type = options.doc_type;

    // ---- KF8 part (record numbers relative to its record 0) ----
    const std::size_t kf8_text_size = text->text_size;
    auto& kf8_records_text = text->records;
    std::vector<std::string> k8{std::string()};
    for (auto& r : kf8_records_text.records) k8.push_back(std::move(r));
    const auto k8_first_non_text = static_cast<std::uint32_t>(k8.size());

    cncx::CncxTable selectors = cncx::new_table();
    std::vector<kf8::IndexEntry> frag_entries;
    for (std::size_t f = 0; f < kf8_text->fragments.size(); ++f) {
        const auto& fr = kf8_text->fragments[f];
        kf8::IndexEntry e;
        e.label = fmt::format("{:010}", fr.insert_pos);
        e.values = {{cncx::intern_cncx_label(selectors, fr.selector)}, {fr.file}, {static_cast<std::uint32_t>(f)},
                    {fr.offset_in_group, fr.length}};
        frag_entries.push_back(std::move(e));
    }
    const std::vector<kf8::TagDef> frag_tags = {{2, 1, 1}, {3, 1, 2}, {4, 1, 4}, {6, 2, 8}};
    const auto frag_index = append_index(k8, frag_tags, frag_entries, &selectors);

    std::vector<kf8::IndexEntry> skel_entries;
    for (std::size_t i = 0; i < kf8_text->docs.size(); ++i) {
        const auto& d = kf8_text->docs[i];
        skel_entries.push_back({fmt::format("SKEL{:010}", i),
                                {{static_cast<std::uint32_t>(d.fragment_count)}, {d.skel_start, d.skel_length}}});
    }
    const std::vector<kf8::TagDef> skel_tags = {{1, 1, 1}, {6, 2, 2}};
    const auto skel_index = append_index(k8, skel_tags, skel_entries, nullptr);

    std::uint32_t k8_ncx = exth::kNone;
    if (!kf8_toc.empty()) {
        cncx::CncxTable labels = cncx::new_table();
        auto entries = toc_entries(kf8_toc, kf8_text->flow0_length, labels, true);
        k8_ncx = append_index(k8, kKf8NcxTags, entries, &labels);
    }

    std::uint32_t k8_guide = exth::kNone;
    if (!guide.empty()) {
        cncx::CncxTable titles = cncx::new_table();
        std::vector<kf8::IndexEntry> entries;
        for (const auto& g : guide)
            entries.push_back({g.type, {{cncx::intern_cncx_label(titles, g.title)}, {g.pos.fid, g.pos.off}}});
        std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.label < b.label; });
        k8_guide = append_index(k8, kGuideTags, entries, &titles);
    }

    // Resources live in the KF8 part of an AZW3 and in the MOBI7 part of a dual file (shared by both).
    std::uint32_t k8_first_resource = exth::kNone;
    if (!dual && !resources.list.empty()) {
        k8_first_resource = static_cast<std::uint32_t>(k8.size());
        for (auto& r : resources.list) k8.push_back(std::move(r.bytes));
    }
    const auto k8_fdst = static_cast<std::uint32_t>(k8.size());
    k8.push_back(kf8::fdst_record(kf8_text->flow_ends));
    const auto [k8_flis, k8_fcis] = append_flis_fcis(k8, kf8_text_size);
    // The embedded source and the build log follow the first part's FCIS (the MOBI7 part of a dual file).
    auto append_source = [&](std::vector<std::string>& part) {
        std::optional<std::string> read;
        const std::string* source = options.source_bytes;
        if (!source && options.read_source && (read = options.read_source())) source = &*read;
        return append_source_records(part, source, options.include_cmet, [](std::string_view line) {
                   note(std::string(line));
               }).value_or(exth::kNone);
    };
    const std::uint32_t k8_srcs = dual ? exth::kNone : append_source(k8);

    exth::Record0Fields f8;
    f8.meta = meta;
    f8.kf8 = true;
    f8.creator_tag = options.creator_tag;
    f8.compression = options.no_compress ? exth::Compression::None : exth::Compression::PalmDoc;
    f8.text_length = kf8_records_text.text_length;
    f8.text_record_count = kf8_records_text.count;
    f8.text_record_size = kf8_records_text.record_size;
    f8.first_non_text = k8_first_non_text;
    f8.first_image = k8_first_resource;
    f8.cover_ordinal = resources.cover;
    f8.thumbnail_ordinal = resources.thumbnail;
    f8.resource_count = static_cast<std::uint32_t>(resources.list.size());
    f8.flis = k8_flis;
    f8.fcis = k8_fcis;
    f8.srcs = k8_srcs;
    f8.ncx_index = k8_ncx;
    f8.fdst = k8_fdst;
    f8.fdst_count = static_cast<std::uint32_t>(kf8_text->flow_ends.size());
    f8.fragment_index = frag_index;
    f8.skeleton_index = skel_index;
    f8.guide_index = k8_guide;
    if (start != guide.end()) f8.start_reading = start->pos.flow_pos;
    f8.unique_id = unique_id_for(meta);

    BookRecords book;
    book.releasing = std::move(releasing);
    book.name = palmdb_name(meta.title);
    book.timestamp = timestamp;
    std::vector<std::string>& all = book.records;
    std::vector<char> k8_spilled(k8.size(), 0);
    if (!dual) {
        k8[0] = exth::build_record0(f8);
        all = std::move(k8);
    } else {
        // The KF8 records wait in a temporary file while the MOBI7 part is made.
        std::vector<std::size_t> k8_sizes;
        for (std::size_t r = 1; r < k8.size(); ++r)
            if (book.spill.put(k8[r])) {
                k8_spilled[r] = 1;
                k8_sizes.push_back(k8[r].size());
                std::string().swap(k8[r]);
            } else {
                break;
            }

        // ---- MOBI7 part ----
        *kf8_text = Kf8Text{};  // the KF8 layout is not needed for it
        std::vector<kf8::PreparedDoc> bodies;
        kf8::HtmlContext ctx7;
        ctx7.read = src.read;
        ctx7.files = ctx.files;
        ctx7.resources = ctx.resources;
        std::string html = "<html><head>";
        std::vector<std::size_t> guide_pos;  // where each reference's filepos digits stand
        if (!guide.empty()) {
            html += "<guide>";
            for (const auto& g : guide) {
                html += fmt::format("<reference type=\"{}\" title=\"{}\" filepos=\"", g.type, text::escape_attribute(g.title));
                guide_pos.push_back(html.size());
                html += "0000000000\" />";
            }
            html += "</guide>";
        }
        html += "</head><body>";
        static constexpr std::string_view kPageBreak = "<mbp:pagebreak/>";
        static constexpr std::string_view kEnd = "</body></html>";
        std::vector<std::size_t> doc_start;
        std::vector<IdOffsets> doc_ids;
        std::vector<std::string> body_texts;
        std::size_t html_end = html.size();
        for (const auto& href : src.spine) {
            const std::string norm = kf8::normalize_path(href);
            auto data = src.read(norm);
            doc_start.push_back(html_end);
            IdOffsets ids;
            std::string body_text;
            if (data) {
                if (auto body = kf8::prepare_mobi7_body(*data, norm, ctx7)) {
                    ids = IdOffsets(body->ids, html_end);
                    body_text = std::move(body->text);
                    body_text.shrink_to_fit();
                }
            }
            html_end += body_text.size() + kPageBreak.size();
            body_texts.push_back(std::move(body_text));
            doc_ids.push_back(std::move(ids));
        }
        // The text is made once at its size, each body freed once copied.
        html.reserve(html_end + kEnd.size());
        memory::GiveBackEvery give_back;
        for (auto& body : body_texts) {
            html += body;
            html += kPageBreak;
            give_back.free(body);
        }
        html += kEnd;
        auto target_of = [&](std::size_t file, const std::string& fragment) -> std::size_t {
            if (!fragment.empty())
                if (auto at = doc_ids[file].find(fragment)) return *at;
            return doc_start[file];
        };
        for (auto at = html.find(kf8::kMobi7LinkMarker); at != std::string::npos; at = html.find(kf8::kMobi7LinkMarker, at + 1)) {
            const std::size_t digits = at + kf8::kMobi7LinkMarker.size();
            if (std::find(guide_pos.begin(), guide_pos.end(), digits) != guide_pos.end()) continue;
            const std::size_t index = std::strtoul(html.substr(digits, 10).c_str(), nullptr, 10);
            if (index >= ctx7.links.size()) continue;
            html.replace(digits, 10, fmt::format("{:010}", target_of(ctx7.links[index].file, ctx7.links[index].fragment)));
        }
        std::optional<std::uint32_t> start7;
        for (std::size_t g = 0; g < guide.size(); ++g) {
            const auto filepos = target_of(guide[g].file, guide[g].fragment);
            html.replace(guide_pos[g], 10, fmt::format("{:010}", filepos));
            if (guide[g].type == "text" && !start7) start7 = static_cast<std::uint32_t>(filepos);
        }
        if (options.self_check) {
            auto issues = html_check::html_self_check(html);
            if (!issues.empty()) warn_self_check_issues(issues);
        }
        const std::size_t html_size = html.size();
        auto text7 = text_records(html, options);
        std::vector<std::string> k7{std::string()};
        for (auto& r : text7.records) k7.push_back(std::move(r));
        const auto k7_first_non_text = static_cast<std::uint32_t>(k7.size());
        std::uint32_t k7_ncx = exth::kNone;
        if (!toc_targets.empty()) {
            std::vector<TocNode> nodes;
            for (std::size_t t = 0; t < toc_targets.size(); ++t) {
                TocNode n = kf8_toc[t];
                n.fid_off.reset();
                n.start = static_cast<std::uint32_t>(target_of(toc_targets[t].first, toc_targets[t].second));
                nodes.push_back(std::move(n));
            }
            cncx::CncxTable labels = cncx::new_table();
            auto entries = toc_entries(nodes, static_cast<std::uint32_t>(html_size), labels, false);
            k7_ncx = append_index(k7, kMobi7NcxTags, entries, &labels);
        }
        std::uint32_t first_image = exth::kNone;
        if (!resources.list.empty()) {
            first_image = static_cast<std::uint32_t>(k7.size());
            for (auto& r : resources.list) k7.push_back(std::move(r.bytes));
        }
        const auto last_content = static_cast<std::uint32_t>(k7.size() - 1);
        const auto [k7_flis, k7_fcis] = append_flis_fcis(k7, html_size);
        const std::uint32_t k7_srcs = append_source(k7);
        k7.push_back(boundary_record());
        const auto kf8_start = static_cast<std::uint32_t>(k7.size());

        exth::Record0Fields f7;
        f7.meta = meta;
        if (!meta.fixed_layout) f7.meta.writing_mode.clear();
        f7.creator_tag = options.creator_tag;
        f7.compression = f8.compression;
        f7.text_length = text7.text_length;
        f7.text_record_count = text7.count;
        f7.text_record_size = text7.record_size;
        f7.first_non_text = k7_first_non_text;
        f7.first_image = first_image;
        f7.last_content = last_content;
        f7.cover_ordinal = resources.cover;
        f7.thumbnail_ordinal = resources.thumbnail;
        f7.flis = k7_flis;
        f7.fcis = k7_fcis;
        f7.srcs = k7_srcs;
        f7.ncx_index = k7_ncx;
        f7.kf8_boundary = kf8_start;
        f7.start_reading = start7;
        f7.unique_id = f8.unique_id;
        k7[0] = exth::build_record0(f7);

        // The KF8 part reaches the shared resources through the absolute first-image number.
        f8.first_image = first_image;
        k8[0] = exth::build_record0(f8);
        all = std::move(k7);
        book.spilled.assign(all.size(), 0);
        book.spilled.insert(book.spilled.end(), k8_spilled.begin(), k8_spilled.end());
        for (auto& r : k8) all.push_back(std::move(r));
        // Sizes of the records in the spill, in order.
        book.sizes.reserve(all.size());
        std::size_t next_spilled = 0;
        for (std::size_t r = 0; r < all.size(); ++r)
            book.sizes.push_back(book.spilled[r] ? k8_sizes[next_spilled++] : all[r].size());
    }
    all.push_back(eof_record());
    // Full-size copies of reduced images follow the book in their own container.
    std::vector<HdImage> hd;
    for (std::size_t i = 0; i < resources.list.size(); ++i)
        if (resources.list[i].hd)
            {
            const char* mime = image_mime(sniff_image(*resources.list[i].hd));
            hd.push_back({static_cast<std::uint32_t>(i + 1), std::move(*resources.list[i].hd), mime});
        }
    if (!hd.empty()) {
        std::string link_id;
        for (const auto& r : exth::exth_records(f8))
            if (r.type == 542) link_id = r.data;
        for (auto& r : hd_container(hd, meta.title, link_id)) all.push_back(std::move(r));
    }
    book.spilled.resize(all.size(), 0);
    for (std::size_t r = book.sizes.size(); r < all.size(); ++r) book.sizes.push_back(all[r].size());
    return book;
}

}  // namespace

std::expected<std::string, std::string> build_book_bytes(const BookSource& src, const BookBuildOptions& options) {
    auto book = build_book_records(src, options);
    if (!book) return std::unexpected(book.error());
    std::string bytes;
    bytes.reserve(std::accumulate(book->sizes.begin(), book->sizes.end(), std::size_t{78 + 2 + 8 * book->sizes.size()}));
    auto written = emit_book(*book, [&](std::string_view piece) {
        bytes += piece;
        return true;
    });
    if (!written) return std::unexpected(written.error());
    return bytes;
}

std::expected<void, std::string> build_book(const BookSource& source, const BookBuildOptions& options,
                                            const std::filesystem::path& output) {
    auto book = build_book_records(source, options);
    if (!book) return std::unexpected(book.error());
    if (options.inputs_read) options.inputs_read();
    // The file is written record by record; it is not held whole.
    std::expected<void, std::string> made;
    auto emit = [&](const std::function<bool(std::string_view)>& put) {
        made = emit_book(*book, put);
        return made.has_value();
    };
    auto written = options.output_staged ? write_staged_file(output, emit) : write_whole_file(output, emit);
    if (!made && !made.error().empty()) return made;
    return written;
}

}  // namespace flintmoor::mobi
