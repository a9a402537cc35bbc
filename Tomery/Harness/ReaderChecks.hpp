#pragma once
// The checks the "reader" script makes of the reader: typed key presses, the wait for an opening reader, page
// scripts that answer within 5 s (or count as no value), the page's inspection values as line fields, the progress
// line, the progress pop-up of the settings window's Reader pane, the placement of a book in a window of its own,
// and the appearance of a window. Every line goes through `printHarnessLine`. GUI thread only.
#include "ScriptedRunSteps.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include "Platform/PreferenceStore.hpp"

#include <QPointer>
#include <QString>
#include <QVariant>
#include <QWebEnginePage>

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

class QWidget;

namespace tomery::app {

class ReaderSession;
class ScriptBridge;

// Ctrl+Y stands for Command-Y.
enum class ScriptKey { space, right, escape, down, controlY };
// A key-down and a key-up of the key, delivered to the window at once as typed keys (focus and shortcuts see them).
void pressKey(QWidget* window, ScriptKey key);

// A window's number in the window system.
std::int64_t windowNumber(const QWidget* window);
// "dark" when the window's palette paints its background darker than lightness 128, else "light".
std::string appearanceName(const QWidget* window);
// The desktop's appearance as the reader follows it.
std::string systemAppearanceName();
// A window's title as shown (a doubled "[*]" is one).
QString shownTitle(const QWidget* window);

// "%.3f".
std::string threeDecimals(double value);
// The text of a page value: numbers, texts and truth values as themselves, lists and maps as compact JSON,
// "null" for a null.
std::string pageValueText(const QVariant& value);
// key=value of one inspection entry ("-" when absent), every space of the field as "_".
std::string inspectField(const QString& key, const QVariantMap& map);
// Every entry of the map in ascending key order, as `inspectField`s joined by single spaces.
std::string inspectFields(const QVariantMap& map);
// "nil", "loading", "reading" or "failed(" reason ")", spaces as "_".
std::string phaseText(const ReaderSession* session);

// Evaluates a script in the page and waits for its answer, at most `limit`: a page that is gone, an error or no
// answer in time is no value. Resumes once.
struct PageScript {
    static constexpr std::chrono::milliseconds defaultLimit{5000};

    struct State {
        std::coroutine_handle<> handle;
        QPointer<QObject> context;
        std::optional<QVariant> value;
        bool answered = false;
    };

    QPointer<QWebEnginePage> page;
    QString script;
    std::chrono::milliseconds limit = defaultLimit;
    std::shared_ptr<State> state = std::make_shared<State>();

    bool await_ready() const noexcept { return !page; }
    void await_suspend(std::coroutine_handle<> handle);
    std::optional<QVariant> await_resume() const { return state->value; }
};

// The text a script gave, none for any other value.
Task<std::optional<std::string>> pageText(std::shared_ptr<ReaderSession> session, QString script);
// "window.tomery.inspect()" as a map; empty when it gave no map.
Task<QVariantMap> inspectReaderPage(std::shared_ptr<ReaderSession> session);

// What the reader checks work with.
struct ReaderChecks {
    std::shared_ptr<ScriptBridge> bridge;
    platform::PreferenceStore* preferences = nullptr;
    const ScreenSource* screens = &ScreenSource::system();
    std::FILE* out = stdout;

    // Up to 200 looks 25 ms apart at the bridge's reader: the session once it reads; none when it failed (after
    // its "reader_failed" line) or never read.
    Task<std::shared_ptr<ReaderSession>> waitForReader() const;
    // "reader_css case=… window=… " and the page's inspection fields.
    Task<void> reportReaderCss(std::string label, std::shared_ptr<ReaderSession> session) const;
    // "reader_progress style=… flow=… label=… page=… pages=… " and the extra fields.
    Task<void> reportReaderProgress(ReaderProgress style, std::shared_ptr<ReaderSession> session,
                                    std::string extra) const;
    // Opens the settings window on its Reader pane through the library window's menu and answers whether the
    // progress pop-up's item of that title is enabled ("on"), disabled ("off") or not there ("missing"); closes
    // the window again.
    Task<std::string> progressMenuItem(QPointer<QWidget> libraryWindow, QString title) const;
    // Closes the detached reader window, opens the book in a new window by the placement preference and Space,
    // places that window and prints "reader_placement".
    Task<void> checkReaderPlacement(QPointer<QWidget> libraryWindow, QString title, QPointer<QWidget> detached) const;

    void print(std::string_view event, const std::string& fields) const;
    ReaderStyle::Flow flow() const;
};

// The settings window: the first visible top-level window whose object name begins with "settings".
QWidget* visibleSettingsWindow();
// Chooses the settings item (Ctrl+,) of the window's first menu; false when there is none.
bool openSettingsFromMenu(QWidget* window);
// The visible top-level windows.
std::int64_t visibleWindowCount();
// Puts the window at the harness frame of the screen showing most of `onScreenOf`, or of the first screen.
void placeOnScreenOf(QWidget* window, const QWidget* onScreenOf, const ScreenSource& screens);

}  // namespace tomery::app
