#pragma once
// The plausibility test for e-mail addresses of Send to Kindle.
#include <string_view>

namespace tomery::catalog {

struct KindleAddress {
    // One at sign, a non-empty local part, a domain with an inner dot, and no white space anywhere.
    static bool isPlausible(std::string_view text);
};

}  // namespace tomery::catalog
