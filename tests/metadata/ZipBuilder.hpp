/*
 * Turns a list of entry plans into the bytes of a ZIP archive. The stored, deflated and zeros
 * calls each append a plan whose payload, sizes and CRC already agree, and build then writes local
 * headers with payloads, the central records and the end record. Since build copies the plan's
 * numbers without checking them against the payload, a test can change a plan through last, or set
 * count or comment, before it calls build and so get an archive that contradicts itself. The free
 * function container supplies the XML that leads an EPUB reader to the package document.
 */
#pragma once
// Builds ZIP archives byte by byte for tests, with every field open to tampering.
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace metadatatest {

inline std::string deflateRaw(std::string_view data) {
    z_stream stream{};
    // Negative window bits give a raw stream without zlib header and trailer, which is the form
    // ZIP method 8 holds.
    deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // The output has room for the worst case, so the single Z_FINISH call below can complete the
    // stream; the string is cut to the real length afterwards.
    std::string out(deflateBound(&stream, data.size()) + 16, '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    return out;
}

// A raw DEFLATE stream of `size` zero bytes, made without holding them.
inline std::string deflateZeros(std::uint64_t size) {
    z_stream stream{};
    deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    // One block of 1 MiB is fed again and again, so the input takes the same memory whatever the
    // size; only the compressed output grows.
    const std::string zeros(1 << 20, '\0');
    std::string out;
    char buffer[1 << 16];
    std::uint64_t left = size;
    // The body runs at least once, so a size of 0 still reaches Z_FINISH and yields a complete
    // empty stream.
    do {
        const std::uint64_t chunk = left < zeros.size() ? left : zeros.size();
        left -= chunk;
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        stream.avail_in = static_cast<uInt>(chunk);
        // Only the last chunk finishes the stream. For 1,500,000 bytes the first pass feeds
        // 1,048,576 with Z_NO_FLUSH and the second the remaining 451,424 with Z_FINISH.
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        // A completely filled buffer means that deflate may hold more output, so it is called
        // again until it leaves room.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(buffer);
            stream.avail_out = sizeof buffer;
            deflate(&stream, flush);
            out.append(buffer, sizeof buffer - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (left > 0);
    deflateEnd(&stream);
    return out;
}

struct ZipEntryPlan {
    std::string name;
    std::string payload;  // bytes as stored in the archive
    std::uint16_t method = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    // Written after the name in the local header only; the central record gives an extra length of
    // 0. A reader therefore has to take the payload's position from the local header's own
    // lengths.
    std::string localExtra;
    std::optional<std::uint32_t> headerOffset;  // points the central record elsewhere
    std::uint32_t crc = 0;                      // CRC-32 of the content, so that other ZIP tools accept it
};

inline std::uint32_t crcOf(std::string_view data) {
    return static_cast<std::uint32_t>(
        crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

class ZipBuilder {
public:
    ZipBuilder& stored(std::string name, std::string data) {
        ZipEntryPlan e;
        e.name = std::move(name);
        e.compressedSize = e.uncompressedSize = static_cast<std::uint32_t>(data.size());
        // The size and CRC are read before the next line moves the data away.
        e.crc = crcOf(data);
        e.payload = std::move(data);
        entries.push_back(std::move(e));
        return *this;
    }
    ZipBuilder& deflated(std::string name, std::string_view data) {
        ZipEntryPlan e;
        e.name = std::move(name);
        e.method = 8;
        e.payload = deflateRaw(data);
        // The CRC covers the uncompressed data, not the payload.
        e.crc = crcOf(data);
        e.compressedSize = static_cast<std::uint32_t>(e.payload.size());
        e.uncompressedSize = static_cast<std::uint32_t>(data.size());
        entries.push_back(std::move(e));
        return *this;
    }
    ZipBuilder& zeros(std::string name, std::uint32_t size) {
        ZipEntryPlan e;
        e.name = std::move(name);
        e.method = 8;
        e.payload = deflateZeros(size);
        e.compressedSize = static_cast<std::uint32_t>(e.payload.size());
        e.uncompressedSize = size;
        const std::string block(1 << 20, '\0');
        // The CRC is carried from block to block, which gives the same value as one pass over all
        // the zeros.
        uLong crc = crc32(0L, Z_NULL, 0);
        for (std::uint32_t left = size; left > 0;) {
            const auto n = std::min<std::uint32_t>(left, static_cast<std::uint32_t>(block.size()));
            crc = crc32(crc, reinterpret_cast<const Bytef*>(block.data()), n);
            left -= n;
        }
        e.crc = static_cast<std::uint32_t>(crc);
        entries.push_back(std::move(e));
        return *this;
    }
    // Needs at least one entry. The reference points into the vector, so adding another entry may
    // invalidate it.
    ZipEntryPlan& last() { return entries.back(); }

    std::string build() const {
        std::string out;
        std::vector<std::uint32_t> offsets;
        for (const auto& e : entries) {
            // Taken before the signature is appended, so it is the position of the local header
            // itself.
            offsets.push_back(static_cast<std::uint32_t>(out.size()));
            out += "PK\x03\x04";
            u16(out, 20);
            u16(out, 0);
            u16(out, e.method);
            u32(out, 0);  // time, date
            u32(out, e.crc);
            u32(out, e.compressedSize);
            u32(out, e.uncompressedSize);
            u16(out, static_cast<std::uint16_t>(e.name.size()));
            u16(out, static_cast<std::uint16_t>(e.localExtra.size()));
            out += e.name;
            out += e.localExtra;
            out += e.payload;
        }
        const auto centralStart = static_cast<std::uint32_t>(out.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            out += "PK\x01\x02";
            u16(out, 20);
            u16(out, 20);
            u16(out, 0);
            u16(out, e.method);
            u32(out, 0);
            u32(out, e.crc);
            u32(out, e.compressedSize);
            u32(out, e.uncompressedSize);
            u16(out, static_cast<std::uint16_t>(e.name.size()));
            u16(out, 0);
            u16(out, 0);
            u16(out, 0);
            u16(out, 0);
            u32(out, 0);
            // With two entries, a headerOffset of 0 on the second makes both central records point
            // at the first local header.
            u32(out, e.headerOffset.value_or(offsets[i]));
            out += e.name;
        }
        // Measured before the end record is appended, so it covers the central records alone.
        const auto centralSize = static_cast<std::uint32_t>(out.size()) - centralStart;
        out += "PK\x05\x06";
        u16(out, 0);
        u16(out, 0);
        // An override goes into both count fields, so the two agree with each other even when they
        // disagree with the number of records.
        u16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
        u16(out, count.value_or(static_cast<std::uint16_t>(entries.size())));
        u32(out, centralSize);
        u32(out, centralStart);
        u16(out, static_cast<std::uint16_t>(comment.size()));
        out += comment;
        return out;
    }

    std::vector<ZipEntryPlan> entries;
    std::optional<std::uint16_t> count;
    std::string comment;

    // Low byte first, as ZIP wants it on any host: 0x1234 becomes 34 12.
    static void u16(std::string& out, std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    }
    static void u32(std::string& out, std::uint32_t v) {
        u16(out, static_cast<std::uint16_t>(v & 0xFFFF));
        u16(out, static_cast<std::uint16_t>(v >> 16));
    }
};

// A minimal EPUB: container, package at `opfPath`, and further entries.
inline std::string container(std::string_view opfPath) {
    // The path goes into the attribute as given, so it must already be valid XML attribute text.
    return "<?xml version=\"1.0\"?><container version=\"1.0\" "
           "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"" +
           std::string(opfPath) + "\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>";
}

}  // namespace metadatatest
