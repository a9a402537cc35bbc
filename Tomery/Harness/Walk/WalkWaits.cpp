/*
 * Three polling coroutines that only watch: each tests its condition, returns at the first
 * success, otherwise sleeps for waitInterval, and prints a single walk_error once its checks are
 * spent. Text and books are looked up directly on the calling thread, with limits passed through
 * pacedChecks, while the job state is read on a worker.
 */
#include "WalkWaits.hpp"

#include "WalkBooks.hpp"
#include "WalkRun.hpp"
#include "WalkSearch.hpp"
#include "Tomery/Common/WalkTargetQueries.hpp"

#include "Tomery/BookList/BookListDriver.hpp"

#include "Catalog/Stores/JobStore.hpp"

namespace tomery::app::walk {

namespace {

// Both sides are composed first, so an "é" stored as one character matches one stored as "e" plus
// an accent. Case matters.
bool contains(const QString& label, const QString& text) {
    return label.normalized(QString::NormalizationForm_C).contains(text.normalized(QString::NormalizationForm_C));
}

bool bookListed(QWidget* window, const QString& title) {
    auto* driver = window ? listDriver(window) : nullptr;
    return driver && positionOf(driver->state.rows, title).has_value();
}

}  // namespace

bool textShown(const QString& text) {
    // Needed because QString::contains finds an empty text in any label.
    if (text.isEmpty()) return false;
    for (const auto& target : WalkTargets::targets())
        if (contains(target.label, text)) return true;
    for (const auto& node : accessibilityNodes())
        if (contains(node.label, text)) return true;
    return false;
}

Task<void> waitForText(WalkRun& run, std::string text) {
    const QString wanted = QString::fromStdString(text);
    for (int check = 0, checks = pacedChecks(textChecks); check < checks; ++check) {
        if (textShown(wanted)) co_return;
        co_await Sleep{waitInterval};
    }
    run.output().line("walk_error", "timed out waiting for " + text);
}

Task<void> waitForIdle(WalkRun& run, std::string) {
    co_await Sleep{idleFirstPause};
    const auto* engine = run.setup().engine;
    const auto workers = run.setup().workers;
    for (int check = 0; check < idleChecks; ++check) {
        if (engine && engine->jobs() && workers) {
            // Only a successful reading of "not running" ends the wait; a failed one counts as
            // busy and is tried again.
            auto reading = onWorker(workers, [jobs = engine->jobs()]() -> bool {
                const auto running = jobs->isRunning();
                return running && !*running;
            });
            if (co_await reading) co_return;
        }
        co_await Sleep{waitInterval};
    }
    run.output().line("walk_error", "timed out waiting for jobs");
}

Task<void> waitForBook(WalkRun& run, std::string title) {
    const QString wanted = QString::fromStdString(title);
    for (int check = 0, checks = pacedChecks(bookChecks); check < checks; ++check) {
        // The window is asked for on each pass, so a change of window during the wait is noticed.
        if (bookListed(run.window(), wanted)) co_return;
        co_await Sleep{waitInterval};
    }
    run.output().line("walk_error", "timed out waiting for " + title);
}

}  // namespace tomery::app::walk
