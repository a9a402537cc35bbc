#pragma once
// Where the notifier's notices go: the desktop's notification server in a person's launch, standard output in
// every other launch.
#include "LibraryFS/Engine/NotificationPolicy.hpp"

#include <iostream>

namespace tomery::app {

class NotificationPoster {
public:
    virtual ~NotificationPoster() = default;
    virtual void post(const libraryfs::NotificationPolicy::Post& post) = 0;
};

// Prints one line per notice and flushes: "notification_posted", a tab, "kind=<kind> opens=<place>", then
// " series=<name>" when the notice has one, then " text=<text>".
class RecordingPoster final : public NotificationPoster {
public:
    explicit RecordingPoster(std::ostream& out = std::cout) : out_(out) {}
    void post(const libraryfs::NotificationPolicy::Post& post) override;

private:
    std::ostream& out_;
};

}  // namespace tomery::app
