#pragma once
// "Retry" in the activity bar's row of a Send to Kindle job: shown exactly while a try of the job failed and its
// book has had no later try that is sending or reached the mailer (refusals never count). Pressing it asks the
// sender to send again what of the job did not reach the mailer, off the GUI thread; the outcome shows in the
// activity bar and the button follows the send log. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/KindleSend.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <QPushButton>

#include <memory>
#include <optional>

namespace tomery::libraryfs {
class Engine;
}

namespace tomery::app {

class RetrySendButton : public QPushButton {
    Q_OBJECT
public:
    // Without an engine the press does nothing; without queries the button never shows.
    RetrySendButton(std::int64_t jobID, std::shared_ptr<ViewQueries> queries, const libraryfs::Engine* engine,
                    std::shared_ptr<catalog::Executor> workers, QWidget* parent = nullptr);

    const std::optional<catalog::KindleSend>& failed() const { return failed_; }
    bool loaded() const { return loaded_; }
    void retry();

signals:
    void changed();

private:
    std::int64_t jobID_;
    const libraryfs::Engine* engine_;
    std::shared_ptr<catalog::Executor> workers_;
    std::optional<catalog::KindleSend> failed_;
    bool loaded_ = false;
    catalog::ObservationHandle observation_;
};

}  // namespace tomery::app
