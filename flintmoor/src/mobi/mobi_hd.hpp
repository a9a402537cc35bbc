#pragma once
// The HD image container that follows the book: full-size copies of the images that were reduced to fit
// a record, for readers that show them.
//
// Records, in order:
//   CONT   "CONT", u32 header length (32), u32 records in the container (this one and the end marker
//          included), u32 text encoding (65001), u32 number of CRES records, u32 first CRES record and
//          u32 mapping record (both counted from the CONT record), u32 0; then an EXTH block (125 CRES count,
//          538 largest image size "WxH", 539 "application/image", 542 the book's link id) and the title.
//   CRES   one per image: "CRES", u32 0, u32 12 (where the image starts), the image file.
//   kindle:embed mapping: for each CRES record in order, the resource it stands for
//          ("kindle:embed:XXXX?mime=..."), joined by "|".
//   EOF    E9 8E 0D 0A.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace flintmoor::mobi {

struct HdImage {
    std::uint32_t resource = 0;  // 1-based, as kindle:embed numbers it
    std::string bytes;
    std::string mime;
};

std::vector<std::string> hd_container(const std::vector<HdImage>& images, std::string_view title,
                                      std::string_view link_id);

}  // namespace flintmoor::mobi
