/*
 * Opens a book's package and classes it as dictionary, fixed layout or reflowable, from the
 * package's metadata first and then by searching the spine documents. open_book returns the
 * package in an OpenedBook, which deletes its extraction folder, if it has one, when destroyed;
 * moving hands that duty on. load_profiled_package does the same classing without that object, and
 * viewport_size builds on it to fill in a missing resolution. Spine documents that cannot be read
 * are passed over, not reported as errors.
 */
#include "profile.hpp"
#include "text.hpp"

#include <fstream>
#include <system_error>

#include "epub/extracted.hpp"

namespace flintmoor::profile {
namespace fs = std::filesystem;

namespace {

// 256 MiB, or 268435456 bytes; a document of exactly this size is still read.
constexpr std::uintmax_t kMaxDocumentBytes = 256ull << 20;

// A spine document's text; nothing when it is missing, too large or not UTF-8.
std::optional<std::string> read_document(const opf::Package& package, const std::string& href) {
    auto path = opf::resolve_file(package, href);
    if (!path) return std::nullopt;
    std::error_code ec;
    // The size is checked before the string is allocated, so the limit also bounds the memory
    // used. A file that has shrunk since then makes the read below fail.
    auto size = fs::file_size(*path, ec);
    if (ec || size > kMaxDocumentBytes) return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    std::string text(size, '\0');
    if (!in.read(text.data(), static_cast<std::streamsize>(size))) return std::nullopt;
    if (!text::is_valid_utf8(text)) return std::nullopt;
    return text;
}

bool has_viewport_meta(std::string_view original) {
    // Works on a lower-case copy, so tags and attributes match in any case. One tag must hold
    // name="viewport" in double quotes, a width and a height, in any order.
    const std::string text = text::ascii_lower(original);
    std::size_t pos = 0;
    while (true) {
        auto meta = text.find("<meta", pos);
        if (meta == std::string::npos) return false;
        auto close = text.find('>', meta + 5);
        if (close == std::string::npos) return false;
        std::string_view tag(text.data() + meta + 5, close - meta - 5);
        if (tag.find("name=\"viewport\"") != std::string_view::npos && tag.find("width=") != std::string_view::npos &&
            tag.find("height=") != std::string_view::npos)
            return true;
        pos = close;
    }
}

}  // namespace

OpenedBook::OpenedBook(OpenedBook&& other) noexcept
    : base_dir(std::move(other.base_dir)),
      opf_path(std::move(other.opf_path)),
      package(std::move(other.package)),
      extraction_folder(std::move(other.extraction_folder)),
      caches(std::move(other.caches)),
      content_profile(other.content_profile) {
    // A moved-from optional still counts as set. Without the reset, the old object's destructor
    // would delete a path it no longer owns.
    other.extraction_folder.reset();
}

OpenedBook& OpenedBook::operator=(OpenedBook&& other) noexcept {
    // Without this test, assigning a book to itself would delete the folder it is still using.
    if (this != &other) {
        // The old folder is removed before its path is overwritten, since nothing else here would
        // remember it.
        if (extraction_folder) {
            std::error_code ec;
            fs::remove_all(*extraction_folder, ec);
        }
        base_dir = std::move(other.base_dir);
        opf_path = std::move(other.opf_path);
        package = std::move(other.package);
        extraction_folder = std::move(other.extraction_folder);
        caches = std::move(other.caches);
        content_profile = other.content_profile;
        other.extraction_folder.reset();
    }
    return *this;
}

OpenedBook::~OpenedBook() {
    if (extraction_folder) {
        std::error_code ec;
        fs::remove_all(*extraction_folder, ec);  // failures are ignored
    }
}

// A dictionary outranks fixed layout, so the spine is searched for "idx:entry" before the
// fixed-layout flag is looked at. A book with neither sign has its spine documents read twice.
ContentProfile detect_profile(const opf::Package& package) {
    if (!package.dictionary_in_language.empty()) return ContentProfile::Dictionary;
    if (package.spine.empty()) return package.fixed_layout ? ContentProfile::FixedLayout : ContentProfile::Reflowable;
    for (const auto& entry : package.spine) {
        auto text = read_document(package, entry.href);
        if (text && text->find("idx:entry") != std::string::npos) return ContentProfile::Dictionary;
    }
    if (package.fixed_layout) return ContentProfile::FixedLayout;
    for (const auto& entry : package.spine) {
        auto text = read_document(package, entry.href);
        if (text && has_viewport_meta(std::move(*text))) return ContentProfile::FixedLayout;
    }
    return ContentProfile::Reflowable;
}

std::expected<OpenedBook, std::string> open_book(const fs::path& opf_path, const fs::path& root_dir) {
    auto package = root_dir.empty() ? opf::load_package(opf_path) : opf::load_package(opf_path, root_dir);
    if (!package) return std::unexpected(package.error());
    OpenedBook book;
    book.base_dir = package->base_dir;
    book.opf_path = opf_path;
    // Profile and base folder are taken while `package` is still whole; the move into the book
    // comes last. The extraction folder stays unset here, so this book deletes nothing unless a
    // caller sets it.
    book.content_profile = detect_profile(*package);
    package->kind = book.content_profile;
    book.package = std::move(*package);
    return book;
}

std::expected<opf::Package, std::string> load_profiled_package(const fs::path& opf_path) {
    auto package = opf::load_package(opf_path);
    if (!package) return package;
    package->kind = detect_profile(*package);
    return package;
}

namespace {

// Width and height of a viewport meta ("width=W, height=H") in a document.
std::optional<std::pair<unsigned, unsigned>> viewport_of(const std::string& text) {
    // Unlike has_viewport_meta, this search is case-sensitive and accepts "viewport" anywhere in
    // the tag. A tag lacking either number is passed over and the next one tried.
    std::size_t pos = 0;
    while ((pos = text.find("<meta", pos)) != std::string::npos) {
        auto close = text.find('>', pos);
        if (close == std::string::npos) return std::nullopt;
        std::string_view tag(text.data() + pos, close - pos);
        pos = close;
        if (tag.find("viewport") == std::string_view::npos) continue;
        // Skips blanks and equal signs after the key, then reads digits: "width = 1200" gives
        // 1200, while "width=device-width" gives nothing. Reading stops once the value reaches a
        // million, so 12345678 is cut to 1234567 and the unsigned cannot overflow.
        auto number_after = [&](std::string_view key) -> std::optional<unsigned> {
            auto k = tag.find(key);
            if (k == std::string_view::npos) return std::nullopt;
            std::size_t i = k + key.size();
            while (i < tag.size() && (tag[i] == ' ' || tag[i] == '=')) ++i;
            unsigned v = 0;
            std::size_t start = i;
            while (i < tag.size() && tag[i] >= '0' && tag[i] <= '9' && v < 1000000) v = v * 10 + static_cast<unsigned>(tag[i++] - '0');
            if (i == start) return std::nullopt;
            return v;
        };
        auto w = number_after("width");
        auto h = number_after("height");
        if (w && h) return std::pair{*w, *h};
    }
    return std::nullopt;
}

}  // namespace

std::expected<opf::Package, std::string> viewport_size(const fs::path& opf_path) {
    auto package = load_profiled_package(opf_path);
    // A load error and a resolution the package already states are both returned unchanged.
    if (!package || package->original_resolution) return package;
    for (const auto& entry : package->spine) {
        auto text = read_document(*package, entry.href);
        if (!text) continue;
        // The first document with both numbers decides, for example "1200x1600". When none has
        // them, the package is still returned, with its resolution unset.
        if (auto size = viewport_of(*text)) {
            package->original_resolution = std::to_string(size->first) + "x" + std::to_string(size->second);
            break;
        }
    }
    return package;
}

}  // namespace flintmoor::profile
