/*
 * Follows one job's unresolved failure in the catalog and shows a flat, link-coloured button while
 * the query returns a row. A press only posts the retry to the workers and leaves the button as it
 * is; the next rows the query delivers decide whether it stays visible.
 */
#include "RetrySendButton.hpp"

#include "Tomery/Common/FollowRequest.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/StatementRequest.hpp"
#include "LibraryFS/Engine/Engine.hpp"

namespace tomery::app {

RetrySendButton::RetrySendButton(std::int64_t jobID, std::shared_ptr<ViewQueries> queries,
                                 const libraryfs::Engine* engine, std::shared_ptr<catalog::Executor> workers,
                                 QWidget* parent)
    : QPushButton("Retry", parent), jobID_(jobID), engine_(engine), workers_(std::move(workers)) {
    setFlat(true);
    setCursor(Qt::PointingHandCursor);
    QPalette link = palette();
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    setPalette(link);
    WalkTargets::label(this, "Retry send");
    hide();
    connect(this, &QPushButton::clicked, this, &RetrySendButton::retry);
    if (queries)
        observation_ = followRequest(*queries,
                                     catalog::StatementRequest<catalog::KindleSend>(
                                         catalog::KindleSend::unresolvedFailure(jobID_)),
                                     [this](const std::vector<catalog::KindleSend>& rows) {
                                         // Set even for an empty answer, so loaded() tells "no
                                         // failure" from "no answer yet".
                                         loaded_ = true;
                                         failed_ = rows.empty() ? std::nullopt
                                                                : std::optional<catalog::KindleSend>(rows.front());
                                         setVisible(failed_.has_value());
                                         emit changed();
                                     });
}

void RetrySendButton::retry() {
    // The posted task holds the job number and the result of kindleMail(), fetched here on the
    // calling thread, but not this, so it doesn't need the button to exist when it runs.
    if (!engine_ || !workers_) return;
    // What comes back, a new job or a refusal, shows in the activity bar and the send log.
    workers_->post([mail = engine_->kindleMail(), job = jobID_] {
        if (mail) (void)mail->retry(job);
    });
}

}  // namespace tomery::app
