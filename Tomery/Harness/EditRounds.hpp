#pragma once
// The "edits" script: the retitle round (store probes of two books' titles, then the two retitled on screen
// through the window's undo stack and undone again) and the undo round (select-all timed with the inspector
// hidden and shown, a tag added to every listed book and undone, redone and undone through the undo stack while
// the list scrolls, then added and undone straight through the catalog). The probes they share: `Seen` (when the
// list first showed an edited title), `Times` (each written chunk's duration and the gaps between them), and the
// pure rules the rounds print by. Every edit the rounds make is undone before they end; a tag left behind by a
// failed write is taken off at the end. Times are seconds of the steady clock. GUI thread only, but for `Times`.
#include "ScriptedRun.hpp"

#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Stores/BookStore.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QWidget;

namespace tomery::app {

// Seconds of the steady clock, the clock of the frame driver's stamps.
double mediaTime();

// When the list first reported the edited book with its new title; set once.
struct Seen {
    std::optional<double> applied;
};

// The write durations (milliseconds) of every chunk recorded and the milliseconds between one record and the one
// before it (the first: since creation or the last `setLast`). Thread-safe.
class Times {
public:
    explicit Times(double now = mediaTime()) : last_(now) {}

    void record(std::chrono::steady_clock::duration duration, double now = mediaTime());
    void setLast(double now = mediaTime());

    struct Figures {
        std::vector<double> all;
        std::vector<double> between;
        double last = 0;
    };
    Figures figures() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> all_;
    std::vector<double> between_;
    double last_ = 0;
};

// The rows hook of a retitle: sets `applied` at `now` on the first report holding the book with the title.
void seenRowCheck(Seen& seen, std::int64_t bookID, const std::string& title, const std::vector<catalog::BookRow>& rows,
                  double now = mediaTime());
// The frame step of a retitle: notes the first frame after the title was seen, and answers whether to go on (until
// then, and for under 3 s from the start).
bool appliedOrTimeoutStep(const Seen& seen, std::optional<double>& shownAt, double start, double now = mediaTime());
// The progress of a store edit or undo that records each chunk's duration in `times`.
catalog::BookStore::EditProgress recordWriteDuration(std::shared_ptr<Times> times);

// The books of the longest series among the rows (by series name), by number (none counting as 0), equal numbers
// in list order; empty when no row has a series.
std::vector<catalog::BookRow> longestSeries(const std::vector<catalog::BookRow>& rows);
// A retitled title: the first 60 characters (as the user sees them) and " (retitled)".
std::string retitledTitle(std::string_view title);
// The "p50_ms=… longest_ms=… top_ms=…" fields of chunk durations (p50 the upper middle, top the largest five in
// ascending order; -1.00 and nothing after "top_ms=" when there are none).
std::string batchStatistics(std::vector<double> durations);
// The entry at n/2 of the sorted values; -1 when empty.
double upperMiddle(std::vector<double> values);
// The new scroll offset of a tag scroll step: 40 further, back to the top at or past the end.
double nextTagScrollOffset(double offset, double maxOffset);

// The tag the tag rounds add and take off again.
inline constexpr std::string_view roundTag = "edit-rounds";
// The title the series-or-whale check looks for.
inline constexpr std::string_view fixtureNovel = "Vorn-Dick, a Tale of the Deep";

struct EditRounds {
    // The "edits" script: the retitle round, then the undo round, whatever the first printed.
    static Task<void> edits(ScriptedRun& run, QWidget* window);
    static Task<void> retitleRound(QWidget* window, QWidget* content, ScriptedRun& run);
    static Task<void> undoRound(QWidget* window, QWidget* content, ScriptedRun& run);
};

}  // namespace tomery::app
