// HUFF/CDIC on a 10 MB dictionary text: size against PalmDOC and time against PalmDOC, with a decode pass.
#include "BenchSupport.hpp"
#include "mobi/huffcdic.hpp"
#include "mobi/huffdic_encode.hpp"
#include "mobi/mobi.hpp"

#include "../../tests/flintmoor/dictionary_samples.hpp"

#include <cstdio>
#include <string>
#include <vector>

using namespace flintmoor;

namespace {

// Compresses one generated text twice, with PalmDOC and with HUFF/CDIC, then decodes the HUFF/CDIC
// records and compares each with its chunk of the input. The chunks and the table views only
// borrow their bytes, so the strings behind them have to stay alive and unchanged until decoding
// ends. The exit status reports the round trip alone; the size and time ratios are just printed.
std::string dictionary_text(std::size_t bytes) {
    return dictionary_samples::dictionary_text(bytes, 3, 20, {"apple", "banana", "cherry", "quartz", "fjord", "zebra"});
}

}  // namespace

int main() {
    const std::string text = dictionary_text(10 * 1024 * 1024);
    std::vector<std::string_view> chunks;
    const std::size_t size = mobi::text_record_size(text.size());
    // substr clips at the end of the text, so the last chunk may be shorter: at a size of 4,096, a
    // text of 10,000 bytes would give 4,096, 4,096 and 1,808.
    for (std::size_t at = 0; at < text.size(); at += size) chunks.push_back(std::string_view(text).substr(at, size));

    bench::Stopwatch watch;
    const auto palm = mobi::compress_parallel(text);
    const double palm_seconds = watch.seconds();
    std::uint64_t palm_bytes = 0;
    for (const auto& r : palm.records) palm_bytes += r.size();

    watch.restart();
    auto enc = huffdic_encode::encode_huff_cdic(chunks, text.size());
    if (!enc) {
        std::fprintf(stderr, "no HUFF/CDIC encoding\n");
        return 1;
    }
    std::vector<std::string> coded;
    std::uint64_t huff_bytes = 0;
    for (const auto& tokens : enc->tokens) {
        coded.push_back(huffdic_encode::pack_codes(enc->codes, tokens));
        huff_bytes += coded.back().size();
    }
    const std::string huff = huffdic_encode::huff_record(*enc);
    const auto cdic = huffdic_encode::cdic_records(*enc);
    // The tables count towards the size and their building towards the time, since the records
    // cannot be decoded without them.
    huff_bytes += huff.size();
    if (cdic)
        for (const auto& r : *cdic) huff_bytes += r.size();
    const double huff_seconds = watch.seconds();

    std::vector<std::string_view> views{huff};
    if (cdic)
        for (const auto& r : *cdic) views.push_back(r);
    auto tables = huffcdic::parse_huff_cdic(views, 0, 0, static_cast<std::uint32_t>(views.size()));
    watch.restart();
    bool same = tables.has_value();
    // The loop stops at the first mismatch, so the decode time covers every record only when the
    // round trip is exact.
    for (std::size_t i = 0; same && i < coded.size(); ++i) {
        auto decoded = huffcdic::decode_record(*tables, coded[i]);
        same = decoded && *decoded == chunks[i];
    }
    const double decode_seconds = watch.seconds();

    std::printf("text %zu bytes, %zu records, %zu phrases, round trip: %s\n", text.size(), chunks.size(),
                enc->phrases.size(), same ? "exact" : "FAILED");
    bench::printRatio("HUFF/CDIC size vs PalmDOC", static_cast<double>(huff_bytes), static_cast<double>(palm_bytes), "bytes");
    bench::printRatio("HUFF/CDIC encode time vs PalmDOC", huff_seconds, palm_seconds, "s");
    bench::printRatio("HUFF/CDIC decode time vs PalmDOC compress", decode_seconds, palm_seconds, "s");
    return same ? 0 : 1;
}
