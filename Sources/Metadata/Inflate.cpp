/*
 * Wraps libdeflate's one-call decompression around a decompressor kept for each thread, so calls
 * on different threads need no locking.
 */
#include "Metadata/Inflate.hpp"

#include <libdeflate.h>

#include <memory>

namespace tomery::metadata {

namespace {

struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// One decompressor per thread: libdeflate's can't be shared, and making one costs more than a small entry.
libdeflate_decompressor* decompressor() {
    // Allocation can fail and give null, which both inflate functions turn into false; the
    // thread's end frees it.
    thread_local std::unique_ptr<libdeflate_decompressor, Free> own(libdeflate_alloc_decompressor());
    return own.get();
}

}  // namespace

bool inflateRaw(std::string_view compressed, char* out, std::size_t size) {
    auto* d = decompressor();
    // The null argument asks for no actual size, which makes libdeflate treat output shorter than
    // `size` as an error too.
    return d && libdeflate_deflate_decompress(d, compressed.data(), compressed.size(), out, size, nullptr) ==
                    LIBDEFLATE_SUCCESS;
}

bool inflateZlib(std::string_view compressed, char* out, std::size_t size) {
    auto* d = decompressor();
    return d && libdeflate_zlib_decompress(d, compressed.data(), compressed.size(), out, size, nullptr) ==
                    LIBDEFLATE_SUCCESS;
}

std::uint32_t crc32(std::string_view bytes) { return libdeflate_crc32(0, bytes.data(), bytes.size()); }

}  // namespace tomery::metadata
