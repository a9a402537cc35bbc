/*
 * Reads package files as checked text and derives stylesheet facts from that text, keeping both
 * results in the package's caches when it has them. extract_css_facts builds on read_text, so one
 * stylesheet can fill an entry in both maps. The mutex covers the lookups and inserts, not the
 * file read or the scan between them.
 */
#include "epub/extracted.hpp"
#include "text.hpp"

#include <algorithm>
#include <fstream>
#include <system_error>

#include <fmt/format.h>

namespace flintmoor::extracted {
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kMaxTextBytes = 256ull << 20;

}  // namespace

std::optional<std::string> read_text(const opf::Package& package, const std::string& href) {
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        if (auto it = package.caches->texts.find(href); it != package.caches->texts.end()) return it->second;
    }
    std::optional<std::string> result;
    if (auto path = opf::resolve_file(package, href)) {
        std::error_code ec;
        auto size = fs::file_size(*path, ec);
        if (!ec && size <= kMaxTextBytes) {
            std::ifstream in(*path, std::ios::binary);
            std::string data(size, '\0');
            if (in.read(data.data(), static_cast<std::streamsize>(size)) && text::is_valid_utf8(data)) result = std::move(data);
        }
    }
    if (package.caches) {
        // Failures are kept too, as an empty optional, so a file that could not be read is not
        // tried again. If another thread stored this href meanwhile, emplace leaves that entry
        // alone.
        std::lock_guard lock(package.caches->mutex);
        package.caches->texts.emplace(href, result);
    }
    return result;
}

std::optional<CssFacts> extract_css_facts(const opf::Package& package, const std::string& href) {
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        if (auto it = package.caches->css.find(href); it != package.caches->css.end()) return it->second;
    }
    std::optional<CssFacts> result;
    // The lock must be free here, because read_text takes the same non-recursive mutex.
    if (auto text = read_text(package, href)) result = css::extract_facts(*text);
    if (package.caches) {
        std::lock_guard lock(package.caches->mutex);
        package.caches->css.emplace(href, result);
    }
    return result;
}

}  // namespace flintmoor::extracted
