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

// Megabytes of 1,000,000 bytes: one decimal below 10 MB ("9.9 MB"), whole numbers from there on ("64 MB",
// halves away from zero).
std::string sizeText(std::int64_t bytes);

}  // namespace KindleLimits

}  // namespace tomery::sendtokindle
