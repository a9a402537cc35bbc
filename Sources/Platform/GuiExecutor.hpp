#pragma once
// Runs posted work on the GUI thread as queued calls, in the order posted. Safe to post from any thread; work
// posted after the application object is gone is dropped.
#include "Catalog/Threads/Executor.hpp"

namespace tomery::platform {

class GuiExecutor final : public catalog::Executor {
public:
    void post(std::function<void()> work) override;
};

}  // namespace tomery::platform
