#pragma once
// The tool "review_fix": decides AI fixes as the AI Fixes window does. The fixes are named by id or by one SELECT;
// every fix, its state and (for accept and undo) its book are checked before the first decision, then the fixer
// decides them one at a time in selection order.
#include "Assistant/AssistantServices.hpp"
#include "Assistant/Tool.hpp"

#include <cstdint>

namespace tomery::assistant {

struct ReviewFix {
    // The most fixes one call decides.
    static constexpr std::int64_t fixLimit = 500;
};

Tool reviewFixTool(const AssistantServices& services);

}  // namespace tomery::assistant
