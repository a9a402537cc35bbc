#pragma once
// Screens given by the test in place of the system's.
#include "Tomery/Common/TestDisplay.hpp"

#include <utility>
#include <vector>

namespace apptest {

class FixedScreens final : public tomery::app::ScreenSource {
public:
    explicit FixedScreens(std::vector<tomery::app::ScreenInfo> list) : list_(std::move(list)) {}
    std::vector<tomery::app::ScreenInfo> screens() const override { return list_; }

private:
    std::vector<tomery::app::ScreenInfo> list_;
};

}  // namespace apptest
