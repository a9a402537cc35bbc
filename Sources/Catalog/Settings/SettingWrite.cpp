/*
 * Copies of a handle share one mutex-guarded state, so the side that stores the value can end the
 * write through its copy while others wait on theirs.
 */
#include "Catalog/Settings/SettingWrite.hpp"

namespace tomery::catalog {

SettingWrite::SettingWrite() : state_(std::make_shared<State>()) {}

SettingWrite SettingWrite::finished(Result result) {
    SettingWrite write;
    write.finish(std::move(result));
    return write;
}

void SettingWrite::finish(Result result) const {
    {
        std::lock_guard lock(state_->mutex);
        // A later result is dropped, so a waiter never sees the outcome change.
        if (state_->result) return;
        state_->result = std::move(result);
    }
    state_->ended.notify_all();
}

bool SettingWrite::isFinished() const {
    std::lock_guard lock(state_->mutex);
    return state_->result.has_value();
}

SettingWrite::Result SettingWrite::wait() const {
    std::unique_lock lock(state_->mutex);
    state_->ended.wait(lock, [this] { return state_->result.has_value(); });
    return *state_->result;
}

}  // namespace tomery::catalog
