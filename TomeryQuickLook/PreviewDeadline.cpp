/*
 * Starts a watcher thread that sleeps until it is told to stop or the limit passes, and in the
 * second case prints the message and ends the whole process.
 */
#include "TomeryQuickLook/PreviewDeadline.hpp"

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tomery::quicklook {

PreviewDeadline::PreviewDeadline(std::chrono::milliseconds limit, std::string message)
    : watch_([limit, message = std::move(message)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any stopped;
          std::unique_lock lock(mutex);
          // The wait returns the predicate, which is false after a stop and after the limit alike,
          // so the next check has to tell the two apart.
          if (stopped.wait_for(lock, stop, limit, [] { return false; })) return;
          if (stop.stop_requested()) return;
          std::fputs(message.c_str(), stderr);
          std::fflush(stderr);
          // Ends at once without running destructors, which might wait for the very work that is
          // overdue.
          std::_Exit(1);
      }) {}

PreviewDeadline::~PreviewDeadline() {
    watch_.request_stop();
    watch_.join();
}

}  // namespace tomery::quicklook
