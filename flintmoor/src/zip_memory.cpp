/*
 * Assembles a ZIP archive in memory and returns its bytes, with a helper for adding entries to it.
 * build() opens the archive over an empty source that grows as it is written and hands it to
 * `fill`, which can call add_entry(). Closing the archive writes it into that source, and build()
 * then reads the source back in chunks. The bytes are complete only once the close has succeeded.
 */
#include "zip_memory.hpp"

#include <array>

namespace flintmoor::zip_memory {

std::expected<std::string, std::string> build(const std::function<bool(zip_t*)>& fill) {
    zip_error_t zerr;
    zip_error_init(&zerr);
    zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &zerr);
    if (!src) {
        std::string detail = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        return std::unexpected(detail);
    }
    zip_source_keep(src);  // the archive's bytes stay readable after it is closed
    zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &zerr);
    if (!za) {
        std::string detail = zip_error_strerror(&zerr);
        zip_error_fini(&zerr);
        // A failed open takes no reference, so both are released here: the creation's and the one
        // from zip_source_keep.
        zip_source_free(src);
        zip_source_free(src);
        return std::unexpected(detail);
    }
    zip_error_fini(&zerr);
    if (!fill(za) || zip_close(za) != 0) {
        // zip_close frees the archive only when it succeeds, so a failure still needs the discard.
        // The error text is copied first because it belongs to the archive.
        std::string detail = zip_strerror(za);
        zip_discard(za);
        zip_source_free(src);
        return std::unexpected(detail);
    }
    std::string out;
    if (zip_source_open(src) < 0) {
        zip_source_free(src);
        return std::unexpected(std::string("cannot read the assembled archive"));
    }
    std::array<char, 65536> buf;
    while (true) {
        auto n = zip_source_read(src, buf.data(), buf.size());
        if (n < 0) {
            zip_source_close(src);
            zip_source_free(src);
            return std::unexpected(std::string("cannot read the assembled archive"));
        }
        if (n == 0) break;
        out.append(buf.data(), static_cast<std::size_t>(n));
    }
    zip_source_close(src);
    zip_source_free(src);
    return out;
}

bool add_entry(zip_t* za, const std::string& name, zip_source_t* source, bool store, zip_flags_t name_flags) {
    if (!source) return false;
    const auto idx = zip_file_add(za, name.c_str(), source, name_flags);
    if (idx < 0) {
        zip_source_free(source);
        return false;
    }
    const auto i = static_cast<zip_uint64_t>(idx);
    // The DOS date packs month 1 and day 1 as (1 << 5) | 1 = 33, with year 0 for 1980.
    return zip_set_file_compression(za, i, store ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0) == 0 &&
           zip_file_set_dostime(za, i, 0, (1 << 5) | 1, 0) == 0;
}

}  // namespace flintmoor::zip_memory
