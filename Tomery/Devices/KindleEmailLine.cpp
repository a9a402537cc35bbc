/*
 * Shows the state of a book's email sends from two observed queries, one for the newest send and
 * one for the newest that was handed to the mail server. Each delivery stores its first row, or
 * nothing, and calls refresh(), which works out the whole widget again from both. The queries may
 * therefore deliver in either order. refresh() ends by emitting changed() whether the widget is
 * shown or collapsed.
 */
#include "KindleEmailLine.hpp"

#include "Tomery/Common/FollowRequest.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/StatementRequest.hpp"
#include "Metadata/RelativeDates.hpp"
#include "Metadata/WallClock.hpp"
#include "SendToKindle/KindleLimits.hpp"

#include <QVBoxLayout>

namespace tomery::app {

using catalog::KindleSend;
using catalog::KindleSendState;

namespace {

// Makes a wrapped label at nine tenths of the secondary label's size, 9 points for 10, held to the
// given number of lines.
QLabel* captionTwo(QWidget* parent, int lines) {
    auto* label = secondaryLabel({}, parent, true);
    auto small = label->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    label->setFont(small);
    label->setWordWrap(true);
    inspector::limitLines(label, lines);
    return label;
}

}  // namespace

// Failed and refused sends share one wording, with "unknown reason" when none was stored. The
// empty text at the end is reached when the state is none of the cases listed.
QString KindleEmailLine::summary(const KindleSend& send, double now) {
    const auto when = qs(metadata::text::shortRelativeDate(send.at, now));
    switch (send.state) {
        case KindleSendState::sending: return "Sending since " + when;
        case KindleSendState::handedToMail:
            return "Handed to the mail server " + when + " \u00B7 " + qs(send.format).toUpper() + ", " +
                   qs(sendtokindle::KindleLimits::sizeText(send.size)) + " \u00B7 to " + qs(send.recipient);
        case KindleSendState::failed:
        case KindleSendState::refused:
            return "Not sent " + when + ": " + (send.reason ? qs(*send.reason) : QString("unknown reason"));
    }
    return {};
}

KindleEmailLine::KindleEmailLine(std::int64_t bookID, std::shared_ptr<ViewQueries> queries,
                                 std::function<double()> now, QWidget* parent)
    : QWidget(parent), bookID_(bookID),
      now_(now ? std::move(now) : std::function<double()>(&metadata::secondsNow)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(1);
    heading_ = plainLabel("Kindle by email", this);
    auto caption = heading_->font();
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    heading_->setFont(caption);
    column->addWidget(heading_);
    latestLine_ = captionTwo(this, 3);
    column->addWidget(latestLine_);
    handedLine_ = captionTwo(this, 2);
    column->addWidget(handedLine_);

    if (queries) {
        latestObservation_ = followRequest(*queries,
                                           catalog::StatementRequest<KindleSend>(KindleSend::newest(bookID_)),
                                           [this](const std::vector<KindleSend>& rows) {
                                               // Set for an empty result as well, so loaded()
                                               // becomes true once both queries have answered, even
                                               // for a book that was never sent.
                                               latestLoaded_ = true;
                                               latest_ = rows.empty() ? std::nullopt
                                                                      : std::optional<KindleSend>(rows.front());
                                               refresh();
                                           });
        handedObservation_ = followRequest(*queries,
                                           catalog::StatementRequest<KindleSend>(KindleSend::newestHanded(bookID_)),
                                           [this](const std::vector<KindleSend>& rows) {
                                               handedLoaded_ = true;
                                               handed_ = rows.empty() ? std::nullopt
                                                                      : std::optional<KindleSend>(rows.front());
                                               refresh();
                                           });
    }
    // Collapses the widget when there are no queries or nothing has been delivered yet.
    refresh();
}

void KindleEmailLine::refresh() {
    // No send: no room taken.
    const bool any = latest_.has_value();
    heading_->setVisible(any);
    latestLine_->setVisible(any);
    setSizePolicy(QSizePolicy::Preferred, any ? QSizePolicy::Preferred : QSizePolicy::Fixed);
    if (!any) {
        latestLine_->clear();
        handedLine_->clear();
        handedLine_->hide();
        // This sets both the minimum and the maximum height to 0, so both have to be lifted again
        // below before a later send can be seen.
        setFixedHeight(0);
        emit changed();
        return;
    }
    setMinimumHeight(0);
    setMaximumHeight(QWIDGETSIZE_MAX);
    // Read once, so both lines count their dates from the same moment.
    const double now = now_();
    latestLine_->setText(summary(*latest_, now));
    WalkTargets::label(latestLine_, "kindle email: " + latestLine_->text());
    // A newest send that was handed over would be the same as handed_ and appear twice, so the
    // second line is kept for other states. For example, a refused send after a successful one
    // shows "Not sent" above and "Handed to the mail server" below. If handed_ arrives later, its
    // own refresh() adds the line.
    const bool earlier = latest_->state != KindleSendState::handedToMail && handed_.has_value();
    handedLine_->setText(earlier ? summary(*handed_, now) : QString());
    handedLine_->setVisible(earlier);
    emit changed();
}

}  // namespace tomery::app
