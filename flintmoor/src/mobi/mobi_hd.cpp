/*
 * Packs images into a list of container records: a CONT header, one CRES record per image, a
 * mapping string and an end record. The mapping and the CRES records follow the input order, so
 * their entries correspond. The counts in the header depend on this layout.
 */
#include "mobi/mobi_hd.hpp"

#include "mobi/exth.hpp"
#include "mobi/kf8.hpp"
#include "mobi/mobi.hpp"
#include "mobi/mobi_bytes.hpp"

#include <fmt/format.h>

namespace flintmoor::mobi {

using namespace bytes;

std::vector<std::string> hd_container(const std::vector<HdImage>& images, std::string_view title,
                                      std::string_view link_id) {
    if (images.empty()) return {};
    int width = 0, height = 0;
    std::string mapping;
    for (const auto& image : images) {
        // Keeps the size with the largest area: 800x600 beats 1000x400. Images without a readable
        // size are still packed.
        if (auto size = image_size(image.bytes); size && size->first * size->second > width * height) {
            width = size->first;
            height = size->second;
        }
        if (!mapping.empty()) mapping += '|';
        mapping += fmt::format("kindle:embed:{}?mime={}", kf8::base32(image.resource, 4), image.mime);
    }
    const auto cres_count = static_cast<std::uint32_t>(images.size());
    std::string cont = "CONT";
    // The tag and seven 32-bit fields make 32 bytes, where the metadata block begins.
    put_u32(cont, 32);
    // All records: two images give 5, with CONT, mapping and end record.
    put_u32(cont, cres_count + 3);
    put_u32(cont, 65001);
    put_u32(cont, cres_count);
    put_u32(cont, 1);
    // Zero-based position of the mapping record, just after the images.
    put_u32(cont, cres_count + 1);
    put_u32(cont, 0);
    std::vector<exth::Record> meta{exth::number_record(125, cres_count)};
    if (width > 0) meta.push_back(exth::text_record(538, fmt::format("{}x{}", width, height)));
    meta.push_back(exth::text_record(539, "application/image"));
    meta.push_back(exth::Record{542, std::string(link_id)});
    cont += exth::build_block(meta);
    cont += title;
    pad4(cont);

    std::vector<std::string> records{std::move(cont)};
    for (const auto& image : images) {
        std::string cres = "CRES";
        put_u32(cres, 0);
        // Bytes before the image data: tag plus two fields.
        put_u32(cres, 12);
        cres += image.bytes;
        records.push_back(std::move(cres));
    }
    records.push_back(std::move(mapping));
    records.push_back(eof_record());
    return records;
}

}  // namespace flintmoor::mobi
