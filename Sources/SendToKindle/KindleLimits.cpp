/*
 * Words a byte count for people through the shared megabytes helper.
 */
#include "SendToKindle/KindleLimits.hpp"

#include "Metadata/TextTools.hpp"

namespace tomery::sendtokindle {

std::string KindleLimits::sizeText(std::int64_t bytes) { return metadata::text::megabytesText(bytes); }

}  // namespace tomery::sendtokindle
