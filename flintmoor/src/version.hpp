#pragma once

namespace flintmoor {

// The converter's version, as `--version` prints it.
inline constexpr const char* kVersion = FLINTMOOR_VERSION;

}  // namespace flintmoor
