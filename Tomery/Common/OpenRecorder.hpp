#pragma once
// Where files go instead of another application while a test launch records them ("--record-opens"): when a
// handler is set, the code that hands files to other applications (book commands, the book opener, the
// assistant's screen actions) gives it the command's title and the files instead. Set once by the first window's
// start-up and never cleared. GUI thread only.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tomery::app {

struct OpenRecorder {
    using Handler = std::function<void(const std::string& command, const std::vector<std::filesystem::path>& files)>;
    static Handler& handler() {
        static Handler recorder;
        return recorder;
    }
    // Set only while a UI walk runs: books the built-in reader would show ("Read", "Read in New Window") are
    // recorded here instead of opened.
    static Handler& walk() {
        static Handler recorder;
        return recorder;
    }
};

}  // namespace tomery::app
