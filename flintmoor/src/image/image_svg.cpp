#include "image/image_svg.hpp"

#include "dynamic_symbol.hpp"

#include <cairo.h>
#include <fmt/format.h>
#include <librsvg/rsvg.h>
#include <openssl/evp.h>
#include <pugixml.hpp>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_invoke.h>
#include <tbb/task_arena.h>

#include <dlfcn.h>

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstring>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace flintmoor::image::rsvg {

using image::bind_symbol;

namespace {

// The calls used, looked up in the loaded library and the ones it brings (cairo, GObject).
struct Library {
    decltype(&::rsvg_handle_new_from_data) new_from_data = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_size_in_pixels) size_in_pixels = nullptr;
    decltype(&::rsvg_handle_get_intrinsic_dimensions) intrinsic_dimensions = nullptr;
    decltype(&::rsvg_handle_render_document) render_document = nullptr;
    decltype(&::cairo_surface_status) surface_status = nullptr;
    decltype(&::cairo_surface_flush) surface_flush = nullptr;
    decltype(&::cairo_surface_destroy) surface_destroy = nullptr;
    decltype(&::cairo_create) create = nullptr;
    decltype(&::cairo_destroy) destroy = nullptr;
    decltype(&::cairo_set_source_rgb) set_source_rgb = nullptr;
    decltype(&::cairo_paint) paint = nullptr;
    decltype(&::cairo_image_surface_create_for_data) surface_for_data = nullptr;
    decltype(&::cairo_pattern_create_for_surface) pattern_for_surface = nullptr;
    decltype(&::cairo_pattern_set_extend) pattern_set_extend = nullptr;
    decltype(&::cairo_pattern_set_filter) pattern_set_filter = nullptr;
    decltype(&::cairo_pattern_destroy) pattern_destroy = nullptr;
    decltype(&::cairo_set_source) set_source = nullptr;
    decltype(&::cairo_translate) translate = nullptr;
    decltype(&::cairo_scale) scale = nullptr;
    decltype(&::cairo_rectangle) rectangle = nullptr;
    decltype(&::cairo_clip) clip = nullptr;
    decltype(&::g_object_unref) object_unref = nullptr;
    decltype(&::g_error_free) error_free = nullptr;
};


const Library* load() {
    void* handle = dlopen("librsvg-2.so.2", RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Library lib;
    const bool ok = bind_symbol(handle, lib.new_from_data, "rsvg_handle_new_from_data") &&
                    bind_symbol(handle, lib.size_in_pixels, "rsvg_handle_get_intrinsic_size_in_pixels") &&
                    bind_symbol(handle, lib.intrinsic_dimensions, "rsvg_handle_get_intrinsic_dimensions") &&
                    bind_symbol(handle, lib.render_document, "rsvg_handle_render_document") &&
                    bind_symbol(handle, lib.surface_status, "cairo_surface_status") &&
                    bind_symbol(handle, lib.surface_flush, "cairo_surface_flush") &&
                    bind_symbol(handle, lib.surface_destroy, "cairo_surface_destroy") &&
                    bind_symbol(handle, lib.create, "cairo_create") &&
                    bind_symbol(handle, lib.destroy, "cairo_destroy") &&
                    bind_symbol(handle, lib.set_source_rgb, "cairo_set_source_rgb") &&
                    bind_symbol(handle, lib.paint, "cairo_paint") &&
                    bind_symbol(handle, lib.surface_for_data, "cairo_image_surface_create_for_data") &&
                    bind_symbol(handle, lib.pattern_for_surface, "cairo_pattern_create_for_surface") &&
                    bind_symbol(handle, lib.pattern_set_extend, "cairo_pattern_set_extend") &&
                    bind_symbol(handle, lib.pattern_set_filter, "cairo_pattern_set_filter") &&
                    bind_symbol(handle, lib.pattern_destroy, "cairo_pattern_destroy") &&
                    bind_symbol(handle, lib.set_source, "cairo_set_source") &&
                    bind_symbol(handle, lib.translate, "cairo_translate") &&
                    bind_symbol(handle, lib.scale, "cairo_scale") &&
                    bind_symbol(handle, lib.rectangle, "cairo_rectangle") &&
                    bind_symbol(handle, lib.clip, "cairo_clip") &&
                    bind_symbol(handle, lib.object_unref, "g_object_unref") &&
                    bind_symbol(handle, lib.error_free, "g_error_free");
    return ok ? &lib : nullptr;
}

const Library* library() {
    static const Library* lib = load();
    return lib;
}

std::string message(const Library& v, GError* error, const char* otherwise) {
    std::string text = error && error->message ? error->message : otherwise;
    if (error) v.error_free(error);
    return text;
}

// Standard base64 with padding, white space skipped; nothing when it doesn't decode.
std::optional<std::string> from_base64(std::string_view text) {
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)> context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
    if (!context || text.size() > INT_MAX) return std::nullopt;
    EVP_DecodeInit(context.get());
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    int written = 0, tail = 0;
    if (EVP_DecodeUpdate(context.get(), to, &written, reinterpret_cast<const unsigned char*>(text.data()),
                         static_cast<int>(text.size())) < 0 ||
        EVP_DecodeFinal(context.get(), to + written, &tail) < 0)
        return std::nullopt;
    out.resize(static_cast<std::size_t>(written + tail));
    return out;
}

std::string to_base64(std::string_view bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(written));
    return out;
}

// The drawing with its embedded progressive JPEG pictures made sequential: the library's decoder decodes a
// progressive one again for every scan, which costs more than the rest of a cover's drawing. The pixels are the
// same. Nothing when no picture changed, so that the drawing isn't copied.
std::optional<std::string> with_sequential_pictures(std::string_view svg, double max_pixels) {
    constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
    std::string out;
    std::size_t done = 0;
    for (std::size_t at = svg.find(kPrefix); at != std::string_view::npos; at = svg.find(kPrefix, at)) {
        const std::size_t start = at + kPrefix.size();
        const std::size_t end = svg.find_first_of("\"'<>", start);
        if (end == std::string_view::npos) break;
        at = end;
        const auto jpeg = from_base64(svg.substr(start, end - start));
        if (!jpeg) continue;
        const auto sequential = image::sequential_jpeg(*jpeg, max_pixels);
        if (!sequential) continue;
        out.append(svg.substr(done, start - done));
        out += to_base64(*sequential);
        done = end;
    }
    if (done == 0) return std::nullopt;
    out.append(svg.substr(done));
    return out;
}

// A picture painted first, straight onto the drawing's canvas, and the rest of the drawing: the picture is drawn
// here from pixels decoded once (librsvg would decode it again for every drawing, a progressive JPEG once per scan),
// the rest through the library on top.
struct Backdrop {
    std::string picture;  // JPEG or PNG
    std::string rest;  // the drawing without it
    double vx = 0, vy = 0, vw = 0, vh = 0;  // the drawing's view box
    double x = 0, y = 0, width = 0, height = 0;  // the picture's box, in the view box's units
    bool stretch = false;  // else fitted into its box, centred
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmed(std::string_view v) {
    while (!v.empty() && is_space(v.front())) v.remove_prefix(1);
    while (!v.empty() && is_space(v.back())) v.remove_suffix(1);
    return v;
}

// A plain number, "px" allowed after it.
std::optional<double> length(std::string_view v) {
    v = trimmed(v);
    if (v.ends_with("px")) v.remove_suffix(2);
    double out = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
    if (ec != std::errc() || end != v.data() + v.size() || !std::isfinite(out)) return std::nullopt;
    return out;
}

bool starts(std::string_view v, std::string_view p) { return v.substr(0, p.size()) == p; }

// Attributes that change nothing of how an element is painted.
bool inert_attribute(std::string_view name) {
    return starts(name, "aria-") || starts(name, "data-") || name == "role" || name == "lang" || name == "xml:lang" ||
           name == "xml:space" || name == "id";
}

// Whether no rule of these style sheets can reach the drawing's root or the picture: plain selectors only (types,
// classes, ids and combinators), none of whose subjects is an `svg` or `image` element; ids are checked apart.
bool rules_miss_root_and_picture(std::string css) {
    for (std::size_t at; (at = css.find("/*")) != std::string::npos;) {
        const std::size_t end = css.find("*/", at + 2);
        css.erase(at, end == std::string::npos ? std::string::npos : end + 2 - at);
    }
    if (css.find('@') != std::string::npos) return false;
    std::size_t at = 0;
    while (at < css.size()) {
        const std::size_t open = css.find('{', at);
        if (open == std::string::npos) return trimmed(std::string_view(css).substr(at)).empty();
        const std::size_t close = css.find('}', open);
        if (close == std::string::npos) return false;
        const std::string_view selectors = std::string_view(css).substr(at, open - at);
        for (const char c : selectors)
            if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.' || c == '#' || c == ',' ||
                  c == '>' || c == '+' || c == '~' || is_space(c)))
                return false;
        std::size_t from = 0;
        while (from <= selectors.size()) {
            std::size_t comma = selectors.find(',', from);
            if (comma == std::string_view::npos) comma = selectors.size();
            std::string_view selector = trimmed(selectors.substr(from, comma - from));
            const std::size_t last = selector.find_last_of(" \t\r\n>+~");
            if (last != std::string_view::npos) selector.remove_prefix(last + 1);
            const std::string_view type = selector.substr(0, selector.find_first_of(".#"));
            if (type == "svg" || type == "image") return false;
            from = comma + 1;
        }
        at = close + 1;
    }
    return true;
}

constexpr std::string_view kSvgNamespace = "http://www.w3.org/2000/svg";
constexpr std::string_view kXlinkNamespace = "http://www.w3.org/1999/xlink";

// The drawing as a backdrop picture and the rest, when its first painted element is an <image> of an embedded
// JPEG or PNG, placed plainly in the root's view box: nothing about the root or the picture that would change how
// it is painted (no transform, opacity, clip, filter, style or class; no rule of a style sheet that reaches either),
// and nothing that refers to it.
std::optional<Backdrop> find_backdrop(std::string_view svg) {
    // A drawing without a picture is not read a second time (a traced illustration's paths come to megabytes).
    if (svg.find("<image") == std::string_view::npos) return std::nullopt;
    pugi::xml_document doc;
    if (!doc.load_buffer(svg.data(), svg.size(), pugi::parse_default | pugi::parse_pi, pugi::encoding_utf8)) return std::nullopt;
    const pugi::xml_node root = doc.document_element();
    if (std::string_view(root.name()) != "svg") return std::nullopt;
    auto referred = [&](std::string_view id) { return !id.empty() && svg.find(fmt::format("#{}", id)) != std::string_view::npos; };

    Backdrop b;
    bool box = false, xlink = false;
    std::optional<double> root_width, root_height;
    for (const pugi::xml_attribute a : root.attributes()) {
        const std::string_view name = a.name(), value = a.value();
        if (name == "xmlns") {
            if (value != kSvgNamespace) return std::nullopt;
        } else if (name == "xmlns:xlink") {
            if (value != kXlinkNamespace) return std::nullopt;
            xlink = true;
        } else if (starts(name, "xmlns:") || name == "version" || name == "baseProfile" || name == "epub:type") {
        } else if (name == "id") {
            if (referred(value)) return std::nullopt;
        } else if (inert_attribute(name)) {
        } else if (name == "viewBox") {
            std::string list(value);
            std::replace(list.begin(), list.end(), ',', ' ');
            double v[4];
            std::string_view rest = list;
            for (double& n : v) {
                rest = trimmed(rest);
                const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
                if (ec != std::errc() || !std::isfinite(n)) return std::nullopt;
                rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
            }
            if (!trimmed(rest).empty() || !(v[2] > 0) || !(v[3] > 0)) return std::nullopt;
            b.vx = v[0], b.vy = v[1], b.vw = v[2], b.vh = v[3];
            box = true;
        } else if (name == "width") {
            if (!(root_width = length(value))) return std::nullopt;
        } else if (name == "height") {
            if (!(root_height = length(value))) return std::nullopt;
        } else if (name == "preserveAspectRatio") {
            const auto v = trimmed(value);
            if (v != "xMidYMid" && v != "xMidYMid meet") return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!box || std::string_view(root.attribute("xmlns").value()) != kSvgNamespace) return std::nullopt;
    // A size of the view box's own shape, or none.
    if (root_width.has_value() != root_height.has_value()) return std::nullopt;
    if (root_width && (!(*root_width > 0) || !(*root_height > 0) ||
                       std::abs(*root_width / *root_height - b.vw / b.vh) > 1e-3 * (b.vw / b.vh)))
        return std::nullopt;

    // Style sheets anywhere; no sheet linked from outside.
    bool plain = true;
    for (pugi::xml_node n = root; n && plain; ) {
        if (n.type() == pugi::node_pi && std::string_view(n.name()) == "xml-stylesheet") plain = false;
        if (n.type() == pugi::node_element && std::string_view(n.name()) == "style") {
            std::string sheet;  // every piece of text and CDATA in it
            for (const pugi::xml_node piece : n.children())
                if (piece.type() == pugi::node_pcdata || piece.type() == pugi::node_cdata) sheet += piece.value();
            plain = rules_miss_root_and_picture(std::move(sheet));
        }
        if (n.first_child()) n = n.first_child();
        else {
            while (n && n != root && !n.next_sibling()) n = n.parent();
            n = n && n != root ? n.next_sibling() : pugi::xml_node();
        }
    }
    for (pugi::xml_node n = doc.first_child(); n && plain; n = n.next_sibling())
        if (n.type() == pugi::node_pi && std::string_view(n.name()) == "xml-stylesheet") plain = false;
    if (!plain) return std::nullopt;

    pugi::xml_node picture;
    for (pugi::xml_node n = root.first_child(); n; n = n.next_sibling()) {
        if (n.type() != pugi::node_element) continue;
        const std::string_view name = n.name();
        if (name == "title" || name == "desc" || name == "metadata" || name == "defs" || name == "style") continue;
        if (name == "image") picture = n;
        break;
    }
    if (!picture) return std::nullopt;
    std::string_view href;
    bool has_width = false, has_height = false;
    for (const pugi::xml_attribute a : picture.attributes()) {
        const std::string_view name = a.name(), value = a.value();
        std::optional<double> number;
        if (name == "href" || (name == "xlink:href" && xlink)) {
            href = value;
        } else if (name == "id") {
            if (referred(value)) return std::nullopt;
        } else if (inert_attribute(name)) {
        } else if (name == "x" || name == "y" || name == "width" || name == "height") {
            if (!(number = length(value))) return std::nullopt;
            if (name == "x") b.x = *number;
            if (name == "y") b.y = *number;
            if (name == "width") b.width = *number, has_width = true;
            if (name == "height") b.height = *number, has_height = true;
        } else if (name == "preserveAspectRatio") {
            const auto v = trimmed(value);
            if (v == "none") b.stretch = true;
            else if (v != "xMidYMid" && v != "xMidYMid meet") return std::nullopt;
        } else {
            return std::nullopt;
        }
    }
    if (!has_width || !has_height || !(b.width > 0) || !(b.height > 0)) return std::nullopt;
    std::string_view data = trimmed(href);
    for (const std::string_view prefix : {"data:image/jpeg;base64,", "data:image/jpg;base64,", "data:image/png;base64,"})
        if (starts(data, prefix)) {
            data.remove_prefix(prefix.size());
            auto bytes = from_base64(data);
            if (!bytes) return std::nullopt;
            b.picture = std::move(*bytes);
            break;
        }
    if (b.picture.empty()) return std::nullopt;
    if (!image::plain_jpeg(b.picture) && !b.picture.starts_with("\x89PNG\r\n\x1A\n")) return std::nullopt;

    // The element cut out of the text: from its "<image" to the end of its start tag when it closes itself, else
    // to its end tag.
    const std::ptrdiff_t name_at = picture.offset_debug();
    if (name_at < 1 || svg.substr(static_cast<std::size_t>(name_at) - 1, 6) != "<image") return std::nullopt;
    const std::size_t start = static_cast<std::size_t>(name_at) - 1;
    std::size_t end = start;
    char quote = 0;
    for (; end < svg.size(); ++end) {
        const char c = svg[end];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '>') {
            break;
        }
    }
    if (end >= svg.size()) return std::nullopt;
    if (svg[end - 1] != '/') {
        end = svg.find("</image", end);
        if (end == std::string_view::npos) return std::nullopt;
        end = svg.find('>', end);
        if (end == std::string_view::npos) return std::nullopt;
    }
    b.rest.reserve(svg.size() - (end + 1 - start));
    b.rest.append(svg.substr(0, start));
    b.rest.append(svg.substr(end + 1));
    return b;
}

}  // namespace

bool available() { return library() != nullptr; }

// The backdrop's pixels as the library's 32-bit words, and where they go.
struct Picture {
    Backdrop place;
    int width = 0, height = 0;
    bool alpha = false;
    // Words 0xXXRRGGBB, or 0xAARRGGBB premultiplied with alpha, in rows of `width`.
    std::vector<std::uint8_t> px;
};

struct Drawing::Impl {
    const Library& v;
    RsvgHandle* handle;
    double width = 0, height = 0;
    std::optional<Picture> picture;
    // The library draws one at a time, the largest of the draws begun first: the full size, which the others'
    // users wait on, is not held up by smaller ones that happened to be ready sooner.
    std::mutex drawing;
    std::condition_variable turn;
    std::vector<double> begun;  // the areas of the draws begun and not yet drawn
    bool busy = false;
    ~Impl() { v.object_unref(handle); }
};

namespace {

std::optional<Picture> picture_of(Backdrop place) {
    // A JPEG comes out as the canvas's own words.
    if (auto words = image::decode_jpeg_canvas(place.picture, 150e6)) {
        Picture p{std::move(place), words->width, words->height, false, std::move(words->px)};
        p.place.picture.clear();
        return p;
    }
    auto img = image::decode(place.picture, {.keep_alpha = true, .max_pixels = 150e6});
    if (!img || (img->bands != 1 && img->bands != 3 && img->bands != 4)) return std::nullopt;
    Picture p{std::move(place), img->width, img->height, img->bands == 4,
              std::vector<std::uint8_t>(static_cast<std::size_t>(img->width) * img->height * 4)};
    p.place.picture.clear();
    const int bands = img->bands;
    tbb::parallel_for(tbb::blocked_range<int>(0, img->height, 64), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            const std::uint8_t* in = img->row(y);
            auto* out = reinterpret_cast<std::uint32_t*>(p.px.data()) + static_cast<std::size_t>(y) * p.width;
            for (int x = 0; x < p.width; ++x, in += bands) {
                if (bands == 1) {
                    out[x] = 0x010101u * in[0];
                } else if (bands == 3) {
                    out[x] = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
                } else {
                    const std::uint32_t a = in[3];
                    auto times = [a](std::uint32_t c) { return (c * a + 127) / 255; };
                    out[x] = (a << 24) | (times(in[0]) << 16) | (times(in[1]) << 8) | times(in[2]);
                }
            }
        }
    });
    return p;
}

// Where the picture goes on a `w` x `h` canvas: the drawing's view box fitted into the canvas, then the picture
// into its box (fitted and centred, or stretched).
struct Placement {
    double tx, ty, s;  // the view box onto the canvas
    double x, y, sx, sy;  // the picture's pixels into the view box
    // Whether it covers the whole canvas (up to a sliver no pixel would show).
    bool covers(const Picture& p, int w, int h) const {
        constexpr double kSliver = 1e-4;
        const double left = tx + s * x, top = ty + s * y;
        const double right = left + s * sx * p.width, bottom = top + s * sy * p.height;
        return left <= kSliver && top <= kSliver && right >= w - kSliver && bottom >= h - kSliver;
    }
};

Placement placement(const Picture& p, int w, int h) {
    const Backdrop& b = p.place;
    Placement at{};
    at.s = std::min(w / b.vw, h / b.vh);
    at.tx = (w - b.vw * at.s) / 2 - b.vx * at.s;
    at.ty = (h - b.vh * at.s) / 2 - b.vy * at.s;
    at.x = b.x, at.y = b.y, at.sx = b.width / p.width, at.sy = b.height / p.height;
    if (!b.stretch) {
        at.sx = at.sy = std::min(at.sx, at.sy);
        at.x += (b.width - p.width * at.sx) / 2;
        at.y += (b.height - p.height * at.sy) / 2;
    }
    return at;
}

// The picture onto the canvas as the library paints an image: the pixels scaled with the "good" filter, edges
// padded and clipped to the picture's box.
void paint(const Library& v, cairo_t* cr, const Picture& p, const Placement& at) {
    v.translate(cr, at.tx, at.ty);
    v.scale(cr, at.s, at.s);
    v.translate(cr, at.x, at.y);
    v.scale(cr, at.sx, at.sy);
    cairo_surface_t* source = v.surface_for_data(const_cast<unsigned char*>(p.px.data()),
                                                 p.alpha ? CAIRO_FORMAT_ARGB32 : CAIRO_FORMAT_RGB24, p.width, p.height,
                                                 p.width * 4);
    cairo_pattern_t* pattern = v.pattern_for_surface(source);
    v.pattern_set_extend(pattern, CAIRO_EXTEND_PAD);
    v.pattern_set_filter(pattern, CAIRO_FILTER_GOOD);
    v.set_source(cr, pattern);
    v.rectangle(cr, 0, 0, p.width, p.height);
    v.clip(cr);
    v.paint(cr);
    v.pattern_destroy(pattern);
    v.surface_destroy(source);
}

}  // namespace

std::expected<Drawing, std::string> Drawing::open(std::string_view svg) {
    if (svg.empty()) return std::unexpected(std::string("empty file"));
    // The library loads while the pictures are made ready: a backdrop decoded here while the library reads the
    // rest of the drawing, other embedded pictures made sequential.
    const Library* v = nullptr;
    std::optional<std::string> prepared;
    std::optional<Picture> picture;
    RsvgHandle* handle = nullptr;
    GError* error = nullptr;
    bool read = false;
    auto read_drawing = [](const Library* lib, std::string_view text, RsvgHandle*& to, GError*& failed) {
        if (lib) to = lib->new_from_data(reinterpret_cast<const guint8*>(text.data()), text.size(), &failed);
    };
    tbb::parallel_invoke([&] { v = library(); },
                         [&] {
                             if (auto backdrop = find_backdrop(svg)) {
                                 const std::string whole_rest = std::move(backdrop->rest);
                                 const auto sequential_rest = with_sequential_pictures(whole_rest, 150e6);
                                 const std::string_view rest = sequential_rest ? *sequential_rest : whole_rest;
                                 RsvgHandle* rest_handle = nullptr;
                                 GError* rest_error = nullptr;
                                 tbb::parallel_invoke([&] { picture = picture_of(std::move(*backdrop)); },
                                                      [&] { read_drawing(library(), rest, rest_handle, rest_error); });
                                 if (picture) {
                                     handle = rest_handle;
                                     error = rest_error;
                                     read = true;
                                     return;
                                 }
                                 if (rest_handle) library()->object_unref(rest_handle);
                                 if (rest_error) library()->error_free(rest_error);
                             }
                             prepared = with_sequential_pictures(svg, 150e6);
                         });
    if (!v) return std::unexpected(std::string("SVG library failed to start"));
    if (!read) read_drawing(v, prepared ? std::string_view(*prepared) : svg, handle, error);
    if (!handle) return std::unexpected(message(*v, error, "not an SVG drawing"));
    Drawing d;
    d.impl_ = std::make_shared<Impl>(*v, handle);
    d.impl_->picture = std::move(picture);
    double width = 0, height = 0;
    if (!v->size_in_pixels(handle, &width, &height)) {
        gboolean has_width = FALSE, has_height = FALSE, has_box = FALSE;
        RsvgLength w{}, h{};
        RsvgRectangle box{};
        v->intrinsic_dimensions(handle, &has_width, &w, &has_height, &h, &has_box, &box);
        if (!has_box) return std::unexpected(std::string("the drawing has no size"));
        width = box.width;
        height = box.height;
    }
    if (!(width > 0) || !(height > 0) || !std::isfinite(width) || !std::isfinite(height))
        return std::unexpected(std::string("the drawing has no size"));
    d.impl_->width = width;
    d.impl_->height = height;
    return d;
}

std::pair<double, double> Drawing::size() const { return {impl_->width, impl_->height}; }

std::vector<std::string> unreadable_pictures(std::string_view svg) {
    constexpr std::string_view kData = "data:";
    std::vector<std::string> out;
    int number = 0;
    for (std::size_t at = svg.find(kData); at != std::string_view::npos; at = svg.find(kData, at + kData.size())) {
        if (at > 0 && svg[at - 1] != '"' && svg[at - 1] != '\'' && svg[at - 1] != '(') continue;
        const std::size_t end = svg.find_first_of("\"')<>", at);
        if (end == std::string_view::npos) break;
        const std::string_view url = svg.substr(at + kData.size(), end - at - kData.size());
        const std::size_t comma = url.find(',');
        if (comma == std::string_view::npos) continue;
        const std::string_view head = url.substr(0, comma);
        const std::string mime{head.substr(0, head.find(';'))};
        if (!mime.starts_with("image/") || mime == "image/svg+xml") continue;
        ++number;
        const auto bytes = head.ends_with(";base64") ? from_base64(url.substr(comma + 1)) : std::nullopt;
        std::string reason, damage;
        if (!bytes) {
            reason = head.ends_with(";base64") ? "its base64 is damaged" : "it is not base64";
        } else if (auto decoded = image::decode(*bytes, {.keep_alpha = true, .fit_width = 1, .fit_height = 1,
                                                         .damage = &damage});
                   !decoded) {
            reason = decoded.error();
        } else if (damage.empty()) {
            continue;
        }
        const std::size_t size = bytes ? bytes->size() : url.size() - comma - 1;
        if (reason.empty())
            out.push_back(fmt::format("picture {} ({}, {} bytes) is damaged and decodes only in part: {}", number, mime,
                                      size, damage));
        else
            out.push_back(fmt::format("picture {} ({}, {} bytes) cannot be decoded: {}", number, mime, size, reason));
    }
    return out;
}

std::pair<int, int> box_size(double width, double height, int max_width, int max_height) {
    const double scale = std::min(max_width / width, max_height / height);
    return {std::clamp(static_cast<int>(std::lround(width * scale)), 1, max_width),
            std::clamp(static_cast<int>(std::lround(height * scale)), 1, max_height)};
}

std::expected<Raster, std::string> Drawing::draw(int w, int h, double max_pixels, bool as_canvas) const {
    if (w < 1 || h < 1 || static_cast<double>(w) * h > max_pixels)
        return std::unexpected(fmt::format("image too large ({}x{})", w, h));
    // Whatever waits for its turn takes no other task meanwhile: none of them could wait on it.
    std::expected<Raster, std::string> out = std::unexpected(std::string());
    tbb::this_task_arena::isolate([&] { out = draw_here(w, h, as_canvas); });
    return out;
}

std::expected<Raster, std::string> Drawing::draw_here(int w, int h, bool as_canvas) const {
    const Library& v = impl_->v;
    Impl& impl = *impl_;
    const double area = static_cast<double>(w) * h;
    struct Begun {
        Impl& impl;
        double area;
        bool drawn = false;
        Begun(Impl& i, double a) : impl(i), area(a) {
            std::lock_guard lock(impl.drawing);
            impl.begun.push_back(area);
        }
        void done() {
            if (drawn) return;
            drawn = true;
            std::lock_guard lock(impl.drawing);
            impl.begun.erase(std::find(impl.begun.begin(), impl.begun.end(), area));
            impl.turn.notify_all();
        }
        ~Begun() { done(); }
    } begun(impl, area);
    // The canvas's words in a buffer of its own, whose pages are made present side by side.
    const int stride = w * 4;
    std::vector<std::uint8_t> canvas = std::vector<std::uint8_t>(static_cast<std::size_t>(stride) * h);
    cairo_surface_t* surface = v.surface_for_data(canvas.data(), CAIRO_FORMAT_RGB24, w, h, stride);
    struct Destroy {
        const Library& v;
        cairo_surface_t* s;
        ~Destroy() {
            if (s) v.surface_destroy(s);
        }
    } destroy{v, surface};
    if (v.surface_status(surface) != CAIRO_STATUS_SUCCESS) return std::unexpected(std::string("out of memory"));
    {
        // The backdrop, on its own canvas: drawings of it at other sizes go side by side.
        cairo_t* cr = v.create(surface);
        const Picture* picture = impl_->picture ? &*impl_->picture : nullptr;
        const auto at = picture ? placement(*picture, w, h) : Placement{};
        // White under all but an opaque picture over the whole canvas.
        if (!picture || picture->alpha || !at.covers(*picture, w, h)) {
            v.set_source_rgb(cr, 1, 1, 1);
            v.paint(cr);
        }
        if (picture) paint(v, cr, *picture, at);
        v.destroy(cr);
    }
    {
        std::unique_lock lock(impl.drawing);
        impl.turn.wait(lock, [&] {
            return !impl.busy && std::none_of(impl.begun.begin(), impl.begun.end(), [&](double a) { return a > area; });
        });
        impl.busy = true;
        lock.unlock();
        cairo_t* cr = v.create(surface);
        const RsvgRectangle viewport{0, 0, static_cast<double>(w), static_cast<double>(h)};
        GError* error = nullptr;
        const bool drawn = v.render_document(impl_->handle, cr, &viewport, &error);
        v.destroy(cr);
        lock.lock();
        impl.busy = false;
        lock.unlock();
        begun.done();
        if (!drawn) return std::unexpected(message(v, error, "the drawing failed"));
    }
    v.surface_flush(surface);
    if (as_canvas) {
        v.surface_destroy(surface);
        destroy.s = nullptr;
        return Raster{w, h, 4, std::move(canvas), true};
    }

    // Native-endian 0xXXRRGGBB words to RGB bytes.
    Raster out{w, h, 3, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 3)};
    const unsigned char* data = canvas.data();
    tbb::parallel_for(tbb::blocked_range<int>(0, h, 64), [&](const tbb::blocked_range<int>& rows) {
        for (int y = rows.begin(); y != rows.end(); ++y) {
            const auto* row = reinterpret_cast<const std::uint32_t*>(data + static_cast<std::size_t>(y) * stride);
            std::uint8_t* o = out.row(y);
            int x = 0;
            if constexpr (std::endian::native == std::endian::little) {
                // Four bytes at a time, the fourth written over by the next pixel: not past the row's end.
                for (; x + 1 < w; ++x) {
                    const std::uint32_t p = row[x];
                    const std::uint32_t rgb = ((p >> 16) & 0xFF) | (p & 0xFF00) | ((p & 0xFF) << 16);
                    std::memcpy(o + x * 3, &rgb, 4);
                }
            }
            for (; x < w; ++x) {
                const std::uint32_t p = row[x];
                o[x * 3] = static_cast<std::uint8_t>(p >> 16);
                o[x * 3 + 1] = static_cast<std::uint8_t>(p >> 8);
                o[x * 3 + 2] = static_cast<std::uint8_t>(p);
            }
        }
    });
    return out;
}

}  // namespace flintmoor::image::rsvg
