/*
 * Decodes a JPEG to thumbnail size and encodes rows of pixels back to JPEG, both with libjpeg on
 * the calling thread. Decoding checks the header, profile and orientation first, then passes
 * scanlines through a RowShrinker into the caller's sink. The encoder is itself such a sink:
 * begin, then next and done for each row, then finish for the bytes. Both directions share one
 * error scheme in which libjpeg's failures jump back into the function that called it, so whatever
 * needs destroying lives in a struct owned further out.
 */
#include "LibraryFS/Covers/JPEGCovers.hpp"

#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "LibraryFS/Covers/CoverDecoding.hpp"
#include "LibraryFS/Covers/CoverScaling.hpp"

namespace tomery::libraryfs::cover::jpeg {

namespace {

// libjpeg reports errors through a callback that must not return: it jumps back to the call that set `jump`.
struct Errors {
    // Must stay the first member: the callbacks get only a pointer to the manager and cast it to
    // the whole struct.
    jpeg_error_mgr manager{};
    std::jmp_buf jump{};
    bool warned = false;
};

[[noreturn]] void onError(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->jump, 1); }

// A warning (level -1) means the data was cut short or damaged: such an image is left to libvips.
void onMessage(j_common_ptr info, int level) {
    if (level < 0) reinterpret_cast<Errors*>(info->err)->warned = true;
}

// jpeg_std_error fills in the whole table, so the two replacements have to follow it. Its own
// error_exit would end the process.
void useErrors(Errors& errors) {
    jpeg_std_error(&errors.manager);
    errors.manager.error_exit = onError;
    errors.manager.emit_message = onMessage;
}

std::uint16_t read16(const unsigned char* p, bool bigEndian) {
    return bigEndian ? static_cast<std::uint16_t>(p[0] << 8 | p[1]) : static_cast<std::uint16_t>(p[1] << 8 | p[0]);
}

std::uint32_t read32(const unsigned char* p, bool bigEndian) {
    // The bytes are widened before the shift because a byte of 0x80 or more moved up by 24 would
    // not fit a signed int.
    return bigEndian ? (std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3])
                     : (std::uint32_t{p[3]} << 24 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[1]} << 8 | p[0]);
}

// The EXIF orientation in an APP1 segment (1 when it names none).
int exifOrientation(const unsigned char* data, std::size_t size) {
    // Six bytes of lead and the eight of the TIFF header; this also keeps `length` at 8 or more,
    // so `length - 2` below can't wrap.
    if (size < 14 || std::memcmp(data, "Exif\0\0", 6) != 0) return 1;
    const unsigned char* tiff = data + 6;
    const std::size_t length = size - 6;
    const bool bigEndian = tiff[0] == 'M' && tiff[1] == 'M';
    if (!bigEndian && !(tiff[0] == 'I' && tiff[1] == 'I')) return 1;
    // Offsets count from the TIFF header, not from the segment. With a directory at 8, the entry
    // count is at 8, the first entry at 10 and its value at 18.
    const std::uint32_t ifd = read32(tiff + 4, bigEndian);
    if (ifd > length - 2) return 1;
    const std::size_t entries = read16(tiff + ifd, bigEndian);
    for (std::size_t i = 0; i < entries; ++i) {
        const std::size_t at = ifd + 2 + 12 * i;
        if (at + 12 > length) return 1;
        // Tag 0x0112 is the orientation. Its 16-bit value sits at the start of the four-byte value
        // field in either byte order, so it is read with read16.
        if (read16(tiff + at, bigEndian) == 0x0112) return read16(tiff + at + 8, bigEndian);
    }
    return 1;
}

// True for an ICC profile (the data of a JPEG's first APP2 segment) that describes sRGB itself, as most cameras and
// editors embed: drawing such an image in sRGB changes nothing. Any other profile, and one split over several
// segments, answers false.
bool isSRGBProfile(const unsigned char* data, std::size_t size) {
    constexpr std::size_t lead = 14;  // "ICC_PROFILE\0", the segment's number and the count of segments
    // 132 bytes are the ICC header of 128 and the tag count after it. Segment 1 of 1 means the
    // whole profile is here.
    if (size < lead + 132 || data[12] != 1 || data[13] != 1) return false;
    const unsigned char* icc = data + lead;
    const std::size_t length = size - lead;
    if (read32(icc, true) > length || std::memcmp(icc + 16, "RGB ", 4) != 0) return false;
    const std::uint32_t tags = read32(icc + 128, true);
    for (std::uint32_t i = 0; i < tags && 132 + 12 * (i + 1) <= length; ++i) {
        const unsigned char* entry = icc + 132 + 12 * i;
        if (std::memcmp(entry, "desc", 4) != 0) continue;
        const std::uint32_t offset = read32(entry + 4, true), tagSize = read32(entry + 8, true);
        // Subtracting the checked offset from `length` avoids the wrap that `offset + tagSize`
        // could have. Twelve bytes cover the type, the reserved field and the count read next.
        if (offset > length || tagSize > length - offset || tagSize < 12) return false;
        const unsigned char* tag = icc + offset;
        if (std::memcmp(tag, "desc", 4) == 0) {  // ASCII
            const std::uint32_t count = read32(tag + 8, true);
            // Only the start of the text is compared, so a longer description such as "sRGB
            // IEC61966-2.1" matches too.
            return count >= 4 && count <= tagSize - 12 && std::memcmp(tag + 12, "sRGB", 4) == 0;
        }
        if (std::memcmp(tag, "mluc", 4) == 0 && tagSize >= 28) {  // UTF-16BE, first record
            // The text's offset counts from the start of the tag. The 28 bytes required above are
            // a header of 16 and one record of 12.
            const std::uint32_t textLength = read32(tag + 20, true), textOffset = read32(tag + 24, true);
            if (textLength < 8 || textOffset > tagSize || textLength > tagSize - textOffset) return false;
            static constexpr unsigned char sRGB[] = {0, 's', 0, 'R', 0, 'G', 0, 'B'};
            return std::memcmp(tag + textOffset, sRGB, sizeof sRGB) == 0;
        }
        return false;
    }
    return false;
}

// Lives in the caller's frame, so its destructor still runs after an error has jumped back into
// decodeAtScale and that has returned false. `created` keeps it from destroying a decompressor
// that was not set up.
struct Decoding {
    explicit Decoding(RowSink& sink) : sink(sink) {}
    jpeg_decompress_struct info{};
    Errors errors;
    bool created = false;
    std::vector<unsigned char> rows;
    RowSink& sink;
    std::optional<RowShrinker> shrinker;
    ~Decoding() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

// Decodes at the smallest DCT scale that still covers the thumbnail's size, shrinking the rows as they come. Holds
// no object with a destructor of its own: libjpeg's errors jump out of it.
bool decodeAtScale(Decoding& d, std::string_view encoded, int maxSide, bool upright) {
    useErrors(d.errors);
    d.info.err = &d.errors.manager;
    // Set before the first libjpeg call that can fail; a later error comes back here as a nonzero
    // result.
    if (setjmp(d.errors.jump)) return false;
    jpeg_create_decompress(&d.info);
    d.created = true;
    jpeg_mem_src(&d.info, reinterpret_cast<const unsigned char*>(encoded.data()),
                 static_cast<unsigned long>(encoded.size()));
    // libjpeg drops these segments unless asked before the header is read. 0xFFFF keeps them at
    // full length.
    jpeg_save_markers(&d.info, JPEG_APP0 + 1, 0xFFFF);
    jpeg_save_markers(&d.info, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK || d.errors.warned) return false;

    const bool plainColours = (d.info.jpeg_color_space == JCS_GRAYSCALE && d.info.num_components == 1) ||
                              ((d.info.jpeg_color_space == JCS_YCbCr || d.info.jpeg_color_space == JCS_RGB) &&
                               d.info.num_components == 3);
    if (!plainColours) return false;
    for (jpeg_saved_marker_ptr marker = d.info.marker_list; marker; marker = marker->next) {
        if (marker->marker == JPEG_APP0 + 2 && marker->data_length >= 12 &&
            std::memcmp(marker->data, "ICC_PROFILE", 12) == 0 && !isSRGBProfile(marker->data, marker->data_length))
            return false;
        if (upright && marker->marker == JPEG_APP0 + 1) {
            const int orientation = exifOrientation(marker->data, marker->data_length);
            // Values outside 1 to 8 name no orientation and are treated as upright.
            if (orientation > 1 && orientation <= 8) return false;
        }
    }

    const int sourceWidth = static_cast<int>(d.info.image_width), sourceHeight = static_cast<int>(d.info.image_height);
    // Multiplied in 64 bits: 65000 × 65000 is already too much for 32.
    const std::uint64_t count = static_cast<std::uint64_t>(sourceWidth) * static_cast<std::uint64_t>(sourceHeight);
    if (count == 0 || count > maxInputPixels) return false;
    const Size target = fittedSize(sourceWidth, sourceHeight, maxSide);

    d.info.out_color_space = JCS_EXT_RGB;  // three bytes a pixel, as the shrinking takes them
    d.info.scale_denom = 8;
    // Tries 1/8, 1/4, 1/2 and full size. For a 3000 × 4000 source and a 480 × 640 target, 1/8
    // gives 375 × 500, too small, and 1/4 gives 750 × 1000, which is taken. The rest of the
    // reduction is the shrinker's.
    for (unsigned num = 1; num <= 8; num *= 2) {
        d.info.scale_num = num;
        jpeg_calc_output_dimensions(&d.info);
        if (static_cast<int>(d.info.output_width) >= target.width &&
            static_cast<int>(d.info.output_height) >= target.height)
            break;
    }
    jpeg_start_decompress(&d.info);
    if (d.info.output_components != 3 || !d.sink.begin(target)) return false;
    const int width = static_cast<int>(d.info.output_width);
    d.shrinker.emplace(Size{width, static_cast<int>(d.info.output_height)}, target, d.sink);
    const int batch = std::max(1, d.info.rec_outbuf_height);
    d.rows.resize(static_cast<std::size_t>(width) * 3 * batch);
    JSAMPROW pointers[16];
    // libjpeg may return several rows a call; the pointers and the request below are both capped
    // at 16.
    for (int i = 0; i < batch && i < 16; ++i) pointers[i] = d.rows.data() + static_cast<std::size_t>(i) * width * 3;
    while (d.info.output_scanline < d.info.output_height) {
        const JDIMENSION got = jpeg_read_scanlines(&d.info, pointers, static_cast<JDIMENSION>(std::min(batch, 16)));
        // No row means no progress, and the loop would not end.
        if (got == 0) return false;
        for (JDIMENSION i = 0; i < got; ++i) d.shrinker->add(pointers[i]);
    }
    jpeg_finish_decompress(&d.info);
    // Warnings can come as late as the last scan or the end of the data, after rows have reached
    // the sink, so the flag is checked once more.
    return !d.errors.warned && d.shrinker->complete();
}

}  // namespace

bool decodeScaled(std::string_view encoded, int maxSide, bool upright, RowSink& sink) {
    // A JPEG starts with FF D8; other formats are turned away before any libjpeg state is made.
    if (encoded.size() < 4 || encoded.size() > maxInputBytes || maxSide < 1 ||
        static_cast<unsigned char>(encoded[0]) != 0xFF || static_cast<unsigned char>(encoded[1]) != 0xD8)
        return false;
    Decoding decoding(sink);
    return decodeAtScale(decoding, encoded, maxSide, upright);
}

std::optional<RGBImage> decodeScaled(std::string_view encoded, int maxSide, bool upright) {
    ImageRows rows;
    if (!decodeScaled(encoded, maxSide, upright, rows)) return std::nullopt;
    return rows.take();
}

// The encoder writes into `bytes`, grown a block at a time; `used` bytes of it are the JPEG once it ends.
struct Encoder::State {
    jpeg_compress_struct info{};
    jpeg_destination_mgr destination{};
    Errors errors;
    // `failed` is never cleared: after one error, done ignores further rows and finish gives
    // nothing.
    bool created = false, failed = false;
    int quality = 0;
    std::string bytes;
    std::size_t used = 0;
    ~State() {
        if (created) jpeg_destroy_compress(&info);
    }
};

namespace {

constexpr std::size_t encodingBlock = 64 * 1024;

// The destination callbacks receive only libjpeg's struct, so the State around it is found by
// stepping back by the member's offset.
Encoder::State& stateOf(j_compress_ptr info) {
    return *reinterpret_cast<Encoder::State*>(reinterpret_cast<char*>(info) - offsetof(Encoder::State, info));
}

void growOutput(Encoder::State& e, std::size_t used) {
    e.used = used;
    // Resizing may move the buffer, so the write pointer is worked out afresh. With 65536 bytes
    // full, the size becomes 131072, writing goes on at 65536 and 65536 bytes are free.
    e.bytes.resize(e.bytes.size() + encodingBlock);
    e.destination.next_output_byte = reinterpret_cast<JOCTET*>(e.bytes.data() + used);
    e.destination.free_in_buffer = e.bytes.size() - used;
}

void startOutput(j_compress_ptr info) { growOutput(stateOf(info), 0); }

boolean emptyOutput(j_compress_ptr info) {
    Encoder::State& e = stateOf(info);
    growOutput(e, e.bytes.size());  // libjpeg asks only once the buffer is full
    return TRUE;
}

void endOutput(j_compress_ptr info) {
    Encoder::State& e = stateOf(info);
    // The last block is rarely full: 131072 bytes with 51072 free make a JPEG of 80000.
    e.used = e.bytes.size() - e.destination.free_in_buffer;
}

// Each step of the encoding under its own jump target: libjpeg's errors (running out of memory) jump back here.
// Holds no object with a destructor of its own.
bool startEncoding(Encoder::State& e, Size size) {
    useErrors(e.errors);
    e.info.err = &e.errors.manager;
    if (setjmp(e.errors.jump)) return false;
    jpeg_create_compress(&e.info);
    e.created = true;
    e.destination.init_destination = startOutput;
    e.destination.empty_output_buffer = emptyOutput;
    e.destination.term_destination = endOutput;
    e.info.dest = &e.destination;
    e.info.image_width = static_cast<JDIMENSION>(size.width);
    e.info.image_height = static_cast<JDIMENSION>(size.height);
    e.info.input_components = 3;
    // jpeg_set_defaults chooses its settings by the input colour space, so this comes before it,
    // and the quality after it because the defaults would overwrite it.
    e.info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&e.info);
    jpeg_set_quality(&e.info, std::clamp(e.quality, 1, 100), TRUE);
    // Calls startOutput, so the destination has to be in place by now.
    jpeg_start_compress(&e.info, TRUE);
    return true;
}

bool writeRow(Encoder::State& e, unsigned char* row) {
    // The jump target set in startEncoding died when that function returned; each function that
    // calls libjpeg sets its own.
    if (setjmp(e.errors.jump)) return false;
    JSAMPROW rows[] = {row};
    return jpeg_write_scanlines(&e.info, rows, 1) == 1;
}

bool finishEncoding(Encoder::State& e) {
    if (setjmp(e.errors.jump)) return false;
    // Writes what is still buffered and calls endOutput, which sets `used`.
    jpeg_finish_compress(&e.info);
    return true;
}

}  // namespace

Encoder::Encoder(int quality) : state_(std::make_unique<State>()) { state_->quality = quality; }

Encoder::~Encoder() = default;

bool Encoder::begin(Size size) {
    // One encoder makes one JPEG: a second begin is refused once the compressor exists.
    if (state_->created || size.width < 1 || size.height < 1) return false;
    row_.resize(static_cast<std::size_t>(size.width) * 3);
    if (startEncoding(*state_, size)) return true;
    state_->failed = true;
    return false;
}

void Encoder::done() {
    if (state_->failed || !state_->created) return;
    // A row beyond the height given to begin counts as a failure. done has no result, so the
    // caller learns of it from finish.
    if (state_->info.next_scanline >= state_->info.image_height || !writeRow(*state_, row_.data()))
        state_->failed = true;
}

std::optional<std::string> Encoder::finish() {
    State& e = *state_;
    // Too few rows also give nothing, checked before libjpeg is asked to finish.
    if (e.failed || !e.created || e.info.next_scanline != e.info.image_height || !finishEncoding(e))
        return std::nullopt;
    // Cuts off the unused end of the last block, which would otherwise follow the JPEG's data.
    e.bytes.resize(e.used);
    return std::move(e.bytes);
}

}  // namespace tomery::libraryfs::cover::jpeg
