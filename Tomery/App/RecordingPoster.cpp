/*
 * Writes each notice as one line of text to a stream and flushes it, so whoever follows the stream
 * sees it at once.
 */
#include "NotificationPoster.hpp"

namespace tomery::app {

using libraryfs::NotificationPolicy;

void RecordingPoster::post(const NotificationPolicy::Post& post) {
    out_ << "notification_posted\tkind=" << rawValue(post.kind)
         << " opens=" << rawValue(NotificationPolicy::destination(post.kind));
    if (post.series) out_ << " series=" << *post.series;
    out_ << " text=" << post.text << '\n';
    out_.flush();
}

}  // namespace tomery::app
