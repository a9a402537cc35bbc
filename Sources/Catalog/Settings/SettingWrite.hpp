#pragma once
// The handle of one settings write. `wait` returns once the write's transaction ended: normally when it committed,
// with the error when the key refused the value or storing failed. A caller may drop the handle.
#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "Catalog/Settings/SettingWriteError.hpp"

namespace tomery::catalog {

class SettingWrite {
public:
    using Result = std::expected<void, SettingWriteError>;

    // A write still running.
    SettingWrite();
    // A write that has ended.
    static SettingWrite finished(Result result);

    // Ends the write; only the first call counts.
    void finish(Result result) const;
    bool isFinished() const;
    Result wait() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable ended;
        std::optional<Result> result;
    };
    std::shared_ptr<State> state_;
};

}  // namespace tomery::catalog
