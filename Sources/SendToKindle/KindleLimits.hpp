#pragma once
// What Amazon takes in one e-mail, and sizes as people read them.
#include <cstdint>
#include <string>

namespace tomery::sendtokindle {

namespace KindleLimits {

// The most files one message carries.
inline constexpr std::int64_t filesPerMessage = 25;
// The most bytes one file may have, and the attachments of one message together (decimal: 50 MB).
inline constexpr std::int64_t bytes = 50'000'000;

// The size as people read it: megabytes of 1,000,000 bytes (text::megabytesText).
std::string sizeText(std::int64_t bytes);

}  // namespace KindleLimits

}  // namespace tomery::sendtokindle
