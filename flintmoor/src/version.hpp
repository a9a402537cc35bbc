#pragma once

namespace flintmoor {

// The converter's version, as `--version` prints it.
inline constexpr const char* kVersion = "0.46.2";

}  // namespace flintmoor
