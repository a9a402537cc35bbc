/*
 * Checks ZIP entries against size limits before and while they are inflated. entries_share_data()
 * sums the compressed sizes the archive lists and opens no entry. inflate() handles one entry
 * through a fixed buffer, so its own memory use doesn't grow with the entry. Each chunk has to
 * pass the ratio limit and the shared budget before the sink sees it.
 */
#include "zip_stream.hpp"

#include <array>
#include <memory>

namespace flintmoor::zip_stream {

namespace {

struct FileCloser {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

}  // namespace

bool entries_share_data(zip_t* za, std::uint64_t file_size) {
    const auto count = zip_get_num_entries(za, 0);
    std::uint64_t compressed = 0;
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t st;
        zip_stat_init(&st);
        if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE)) return false;
        compressed += st.comp_size;
        if (compressed > file_size) return true;
    }
    return false;
}

std::expected<void, StreamError> inflate(zip_t* za, zip_uint64_t index, std::uint64_t& budget,
                                         const std::function<bool(std::string_view)>& sink) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_COMP_SIZE))
        return std::unexpected(StreamError{StreamError::Kind::Read, zip_strerror(za)});
    std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(za, index, 0));
    if (!f) return std::unexpected(StreamError{StreamError::Kind::Read, zip_strerror(za)});
    // An entry of 100 compressed bytes may give 100 * 1032 + 65536 = 168736 bytes.
    const std::uint64_t most = st.comp_size * kMaxRatio + kRatioSlack;
    std::uint64_t inflated = 0;
    std::array<char, 65536> buf;
    while (true) {
        const auto n = zip_fread(f.get(), buf.data(), buf.size());
        if (n < 0) return std::unexpected(StreamError{StreamError::Kind::Read, zip_file_strerror(f.get())});
        if (n == 0) return {};
        const auto got = static_cast<std::uint64_t>(n);
        inflated += got;
        if (inflated > most) return std::unexpected(StreamError{StreamError::Kind::Ratio, {}});
        // Compared before the subtraction, since the unsigned budget would wrap below zero. A
        // refused chunk is neither charged nor passed on, but earlier chunks have already reached
        // the sink.
        if (got > budget) return std::unexpected(StreamError{StreamError::Kind::Budget, {}});
        budget -= got;
        if (!sink(std::string_view(buf.data(), static_cast<std::size_t>(n))))
            return std::unexpected(StreamError{StreamError::Kind::Sink, {}});
    }
}

}  // namespace flintmoor::zip_stream
