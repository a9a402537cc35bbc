#pragma once
// `tomery-preview [--html] FILE`: reads FILE as an EPUB and shows its preview page in a window, or with "--html"
// writes the page's bytes to standard output. A file that can't be read ends with "tomery-preview: " and the
// reader's error on standard error and status 1; so does a preview that takes longer than the time limit.
#include <chrono>

namespace tomery::quicklook {

inline constexpr std::chrono::seconds previewTimeLimit{10};

int runPreviewProgram(int argc, char** argv);

}  // namespace tomery::quicklook
