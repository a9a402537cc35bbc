// Image items of the manifest: supported types, presence, file size, pixel count, and intact bytes.
#include <algorithm>

#include <fmt/format.h>

#include "checks/checks.hpp"
#include "text.hpp"

namespace flintmoor::checks {

namespace {

// Equals 127 * 1024. The limit is inclusive: a file of exactly this size passes.
constexpr std::uintmax_t MAX_IMAGE_FILE_BYTES = 130048;
// Also inclusive: 2500 by 2000 is exactly 5000000 and passes.
constexpr std::uint64_t MAX_IMAGE_PIXELS = 5000000;

// Returns copies sorted by id, so findings follow id order rather than manifest order. Items are
// chosen by declared media type alone, whatever their bytes or extension.
std::vector<ManifestItem> image_items_by_id(const Book& book) {
    std::vector<ManifestItem> items;
    for (const auto& item : book.manifest()) {
        if (item.media_type.starts_with("image/")) items.push_back(item);
    }
    std::sort(items.begin(), items.end(), [](const ManifestItem& a, const ManifestItem& b) { return a.id < b.id; });
    return items;
}

enum class ImageKind { None, Jpeg, Png, Gif, Svg, WebP };

std::string_view kind_name(ImageKind kind) {
    switch (kind) {
        case ImageKind::Jpeg: return "JPEG";
        case ImageKind::Png: return "PNG";
        case ImageKind::Gif: return "GIF";
        case ImageKind::Svg: return "SVG";
        case ImageKind::WebP: return "WebP";
        case ImageKind::None: break;
    }
    return "";
}

// Expects the extension in lower case and without its dot, as check_image_integrity passes it.
bool extension_agrees(ImageKind kind, std::string_view ext) {
    switch (kind) {
        case ImageKind::Jpeg: return ext == "jpg" || ext == "jpe" || ext == "jpeg";
        case ImageKind::Png: return ext == "png";
        case ImageKind::Gif: return ext == "gif";
        case ImageKind::Svg: return ext == "svg";
        case ImageKind::WebP: return ext == "webp";
        case ImageKind::None: break;
    }
    return false;
}

// Leading bytes as UTF-8 text, leaving out a character cut by the limit; nothing when otherwise not UTF-8.
std::optional<std::string_view> leading_text(std::string_view bytes, std::size_t limit) {
    std::string_view head = bytes.substr(0, std::min(limit, bytes.size()));
    if (text::is_valid_utf8(head)) return head;
    // A UTF-8 character has at most four bytes, so a cut one leaves one to three behind. With a
    // limit of 256, a three-byte character starting at offset 254 leaves two bytes, and the second
    // try succeeds.
    for (std::size_t cut = 1; cut <= 3 && cut < head.size(); ++cut) {
        const std::string_view shorter = head.substr(0, head.size() - cut);
        // Trimming counts only when the limit really cut the data. A file that itself ends in half
        // a character is not UTF-8.
        if (text::is_valid_utf8(shorter) && bytes.size() > limit) return shorter;
    }
    return std::nullopt;
}

}  // namespace

// Looks at each image from outside: declared type, presence on disk, file size and pixel count.
// Whether the bytes match the type is left to check_image_integrity. An unsupported type is
// reported but does not end the checks for that item.
void check_images(const Book& book, Findings& findings) {
    for (const auto& item : image_items_by_id(book)) {
        const std::string& href = item.href;
        const std::string& type = item.media_type;
        if (type == "image/jpeg" || type == "image/jpg" || type == "image/png" || type == "image/gif") {
            // supported
        } else if (type == "image/svg+xml") {
            if (book.kind == kdp_rules::BookKind::Dictionary) {
                kdp_rules::push_finding(
                    findings, "R10.4.1",
                    fmt::format("{} is SVG, which a dictionary cannot show: dictionaries are Mobi 7, and Mobi 7 has no SVG.",
                                href),
                    href);
                // Changes the finding just added, so it must directly follow that push_finding
                // call.
                findings.back().severity = kdp_rules::Severity::Warning;
            }
        } else {
            kdp_rules::push_finding(findings, "R10.4.1", fmt::format("{} has media-type '{}'.", href, type), href);
        }
        const auto path = book.resolve(href);
        std::error_code ec;
        // An href that does not resolve gets an empty status and is reported as missing, like a
        // path with nothing on disk.
        const auto status = path ? std::filesystem::status(*path, ec) : std::filesystem::file_status{};
        if (!path || !std::filesystem::exists(status)) {
            kdp_rules::push_finding(findings, "R4.2.2",
                                    fmt::format("Image {} referenced in manifest but file is missing.", href), href);
            continue;
        }
        // A directory or other special entry has no meaningful file size, so only regular files
        // are measured.
        if (std::filesystem::is_regular_file(status)) {
            const std::uintmax_t size = std::filesystem::file_size(*path, ec);
            if (!ec && size > MAX_IMAGE_FILE_BYTES)
                kdp_rules::push_finding(findings, "R10.4.2a", fmt::format("{} is {} bytes.", href, size), href);
        }
        // SVG is vector text with no pixel size in a header, so the pixel limit does not apply.
        if (type == "image/svg+xml") continue;
        // When no size can be read, the pixel check is skipped without a finding.
        if (const auto dims = image_dimensions(*path)) {
            // The product is taken in 64 bits: 70000 by 70000 is 4900000000, which would overflow
            // 32 bits.
            const std::uint64_t pixels = static_cast<std::uint64_t>(dims->first) * dims->second;
            // The message gives whole megapixels rounded down, so 2400 by 2100, or 5040000 pixels,
            // is over the limit yet shown as 5 MP.
            if (pixels > MAX_IMAGE_PIXELS) {
                kdp_rules::push_finding(findings, "R10.4.2b",
                                        fmt::format("{} is {}x{} ({} MP).", href, dims->first, dims->second,
                                                    pixels / 1000000),
                                        href);
            }
        }
    }
}

// Decides the real kind from the leading bytes, checks the structure of JPEG, PNG and GIF, then
// compares the kind with the href's extension. The declared media type only selects the items.
// Files that cannot be read are passed over, since check_images reports missing ones.
void check_image_integrity(const Book& book, Findings& findings) {
    for (const auto& item : image_items_by_id(book)) {
        const std::string& href = item.href;
        const auto bytes_opt = book.read_bytes(href);
        if (!bytes_opt) continue;
        const std::string_view b = *bytes_opt;
        const std::size_t n = b.size();
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(b[k]); };
        ImageKind kind = ImageKind::None;
        std::string_view reason;
        // The JPEG branch reads three bytes from the front and two from the back, so anything
        // shorter is left unrecognised.
        if (n < 4) {
            kind = ImageKind::None;
        } else if (at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) {
            kind = ImageKind::Jpeg;
            // The marker must be the very last two bytes, which is how a file cut short is
            // noticed.
            if (!(at(n - 2) == 0xFF && at(n - 1) == 0xD9)) reason = "missing FF D9 EOI marker";
        } else if (n >= 8 && b.starts_with("\x89PNG\r\n\x1A\n")) {
            kind = ImageKind::Png;
            // The signature, chunk length and chunk type take 16 bytes. From that size on, IHDR is
            // looked for in the first 50.
            if (n < 16) {
                reason = "file is too short";
            } else if (b.substr(0, std::min<std::size_t>(50, n)).find("IHDR") == std::string_view::npos) {
                reason = "missing IHDR chunk";
            }
        } else if (n >= 6 && b.starts_with("GIF8") && (b[4] == '9' || b[4] == '7') && b[5] == 'a') {
            kind = ImageKind::Gif;
            if (n < 8) {
                reason = "file is too short";
            } else if (at(n - 1) != 0x3B) {
                reason = "missing 3B trailer byte";
            }
        } else if (n >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") {
            // WebP gets no further structure check, so reason stays empty and only the extension
            // is compared.
            kind = ImageKind::WebP;
        } else {
            // SVG has no binary signature. It is recognised by its opening text, after an optional
            // byte order mark and white space, within the first 256 bytes.
            const std::string_view body = text::skip_bom(b);
            if (const auto head = leading_text(body, 256)) {
                const std::string_view t = text::trim_unicode_start(*head);
                if (t.starts_with("<?xml") || t.starts_with("<svg")) kind = ImageKind::Svg;
            }
        }
        // With no known kind there is nothing to hold the extension against, so the item ends
        // here.
        if (kind == ImageKind::None) {
            kdp_rules::push_finding(findings, "R10.4.4", fmt::format("No known image magic bytes detected in {}.", href),
                                    href);
            continue;
        }
        // A damaged file still has a known kind, so the extension check below also runs and one
        // item can get both findings.
        if (!reason.empty()) {
            kdp_rules::push_finding(findings, "R10.4.3",
                                    fmt::format("{} header/trailer is corrupt: {}.", kind_name(kind), reason), href);
        }
        std::string_view path = href;
        // Cuts a query or fragment first, so 'img/a.png#x' gives the extension 'png'.
        path = path.substr(0, path.find_first_of("?#"));
        const std::size_t slash = path.find_last_of('/');
        // Looking only after the last slash keeps a dot in a folder name out of it: 'v1.2/cover'
        // has no extension.
        const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
        const std::size_t dot = name.find_last_of('.');
        // A name with no dot, or with a dot at its end, has no extension to disagree with the
        // bytes.
        if (dot == std::string_view::npos || dot + 1 >= name.size()) continue;
        const std::string ext = text::ascii_lower(name.substr(dot + 1));
        if (!extension_agrees(kind, ext)) {
            kdp_rules::push_finding(findings, "R10.4.5",
                                    fmt::format("{} has extension .{} but bytes are {}.", href, ext, kind_name(kind)),
                                    href);
        }
    }
}

}  // namespace flintmoor::checks
