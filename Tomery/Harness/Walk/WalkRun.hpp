#pragma once
// Tomery/Harness/Walk/: the UI walk ("--script walk"): its run, steps, input, searches, waits and state lines.
// The views label their controls through Tomery/WalkTargets.hpp, which the walk reads.
//
// The UI walk ("--script walk"): drives the first library window from the "--case" steps the way a person does
// and prints one state line after each. It records what the app would open elsewhere (the open recorder), watches
// for real input, finds the walk window (the first visible window wider than 300, up to 100 looks 0.1 s apart),
// waits for the list's first load, puts the window on the test display, makes it key, then for each step: the
// dispatch on the step word (the first entry of the step table whose word equals it; "walk_error\tunknown step "
// and the step's text without one), the settling (a state dump every 0.15 s until two renderings agree, at most
// 40) with "waiting_db" added, and the line "walk\t" + the state with "step". It ends with "walk_done" and the
// app's quit; no line stops the run. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/Harness/ScriptedRunSteps.hpp"
#include "WalkInput.hpp"
#include "WalkState.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QPointer>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tomery::app {

class LibraryWindow;

class WalkRun {
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        LaunchOptions options;
        // The window whose start task started the run: its browse state, flows, devices and preferences.
        QPointer<LibraryWindow> library;
        std::shared_ptr<catalog::Executor> workers;
        std::function<std::vector<std::string>()> notices;
        std::function<void()> quit = [] {};
        std::FILE* out = stdout;
    };

    // A step word and what it runs with the step's argument.
    using Step = Task<void> (*)(WalkRun& run, std::string argument);
    struct Entry {
        std::string_view word;
        Step step;
    };

    static constexpr int windowLooks = 100;
    static constexpr std::chrono::milliseconds lookPause{100};
    static constexpr std::chrono::milliseconds settlePause{150};
    static constexpr int mostDumps = 40;

    explicit WalkRun(Setup setup);
    ~WalkRun();

    // The step table, in dispatch order.
    static const std::vector<Entry>& steps();
    // The step word and argument: split at the first ":" after the leading ones; the argument verbatim (further
    // colons kept), empty without one. No word at all: an empty word.
    static std::pair<std::string, std::string> split(std::string_view text);
    // "label=value" split at the first "=" the same way (no "=": the whole text and none).
    static std::pair<std::string, std::optional<std::string>> splitValue(std::string_view argument);

    Task<void> start();
    Task<QWidget*> firstWindow();
    Task<void> perform(std::string text);
    Task<nlohmann::json> settle();
    void report(const std::string& text, nlohmann::json state) const;
    void finish(std::optional<std::string> message);

    // What a step works with.
    const Setup& setup() const { return setup_; }
    walk::Input& input() { return *input_; }
    const walk::Output& output() const { return output_; }
    QWidget* window() const { return window_; }
    walk::Opened& opened() { return *opened_; }
    walk::DumpSources sources() const;

    // The steps of the table.
    static Task<void> importLibrary(WalkRun& run, std::string argument);
    static Task<void> addBooks(WalkRun& run, std::string argument);
    static Task<void> showCalibreSheet(WalkRun& run, std::string argument);
    static Task<void> clickBook(WalkRun& run, std::string argument);
    static Task<void> addBook(WalkRun& run, std::string argument);
    static Task<void> doubleClickBook(WalkRun& run, std::string argument);
    static Task<void> clickEmpty(WalkRun& run, std::string argument);
    static Task<void> refreshDevices(WalkRun& run, std::string argument);

private:
    Task<void> bookClick(std::string title, Qt::KeyboardModifiers modifiers, int count);

    Setup setup_;
    walk::Output output_;
    std::shared_ptr<walk::Opened> opened_ = std::make_shared<walk::Opened>();
    std::unique_ptr<walk::Input> input_;
    QPointer<QWidget> window_;
    bool finished_ = false;
};

}  // namespace tomery::app
