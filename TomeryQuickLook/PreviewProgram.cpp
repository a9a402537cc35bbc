/*
 * Turns the command line into one book file and an output choice, then reads the book under a time
 * limit. With "--html" the page is printed and the program ends; otherwise the preview is carried
 * out of the timed block to a window and the event loop runs. The status is 2 for wrong usage, 1
 * for a failure, and otherwise 0 or the event loop's result.
 */
#include "TomeryQuickLook/PreviewProgram.hpp"

#include "TomeryQuickLook/BookPreview.hpp"
#include "TomeryQuickLook/PreviewDeadline.hpp"
#include "TomeryQuickLook/PreviewWindow.hpp"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>

namespace tomery::quicklook {

namespace {

// Views a string literal, so data() ends in a null byte as the "%s" formats below require.
constexpr std::string_view programName = "tomery-preview";

int fail(const std::string& message) {
    std::fprintf(stderr, "%s: %s\n", programName.data(), message.c_str());
    return 1;
}

int usage() {
    std::fprintf(stderr, "usage: %s [--html] FILE\n", programName.data());
    return 2;
}

}  // namespace

int runPreviewProgram(int argc, char** argv) {
    bool html = false;
    std::optional<std::string> file;
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (options && argument == "--") {
            // From here on each argument is a file name: "-- --html" opens a file called "--html".
            options = false;
        } else if (options && argument == "--html") {
            html = true;
        } else if (options && argument.starts_with("-") && argument != "-") {
            return usage();
        } else if (!file) {
            // A lone "-" also gets here and is taken as a file name.
            file = std::string(argument);
        } else {
            return usage();
        }
    }
    if (!file) return usage();

    std::optional<BookPreview> preview;
    {
        // Lives in this inner block so that the watch has stopped before the window opens;
        // otherwise it would end the program while the book is being looked at.
        PreviewDeadline deadline(previewTimeLimit, std::string(programName) + ": The preview took longer than " +
                                                       std::to_string(previewTimeLimit.count()) + " seconds.\n");
        auto read = BookPreview::read(*file);
        if (!read) return fail(read.error().message());
        if (html) {
            const std::string page = read->html();
            // Output is buffered, so a write error may show up only at the flush; both results are
            // checked.
            if (std::fwrite(page.data(), 1, page.size(), stdout) != page.size() || std::fflush(stdout) != 0)
                return fail("The page can't be written.");
            return 0;
        }
        preview = std::move(*read);
    }

    // The web engine's sandbox can't start as root; any other user keeps it.
    if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    // Has to be set before the application object is made.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication application(argc, argv);
    PreviewWindow window(*preview);
    window.show();
    return application.exec();
}

}  // namespace tomery::quicklook
