#pragma once
// Time for the observation layer in the app: a steady reading, and delayed work run on the GUI thread by a
// single-shot timer. `after` may be called from any thread; work due after the application object is gone is
// dropped.
#include "Catalog/Observation/Clock.hpp"

namespace tomery::platform {

class GuiClock final : public catalog::Clock {
public:
    double now() const override;
    void after(double seconds, std::function<void()> work) override;
};

}  // namespace tomery::platform
