#pragma once
// Ends the process when a piece of work outlasts its time: writes the message to standard error and exits with
// status 1. Held for the length of the work; the watch stops and is joined when the deadline object ends.
#include <chrono>
#include <string>
#include <thread>

namespace tomery::quicklook {

class PreviewDeadline {
public:
    PreviewDeadline(std::chrono::milliseconds limit, std::string message);
    ~PreviewDeadline();
    PreviewDeadline(const PreviewDeadline&) = delete;
    PreviewDeadline& operator=(const PreviewDeadline&) = delete;

private:
    std::jthread watch_;
};

}  // namespace tomery::quicklook
