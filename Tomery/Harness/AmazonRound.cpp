/*
 * Runs the sign-in and sign-out script as one coroutine that prints a line for the stages it gets
 * through. Reads of the session and of the settings go through onWorker and are awaited, so the
 * GUI thread stays free to run the sheet being watched. The settings window is steered by shared
 * state: the pane preference and the route are set after the Settings command, and the sign-in
 * flag only once the window is found. The polling loops are bounded by a count and also stop
 * pausing when run.ended turns true.
 */
#include "AmazonRound.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "ScriptedRun.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/TestDisplay.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/WallClock.hpp"

#include <QApplication>
#include <QDialog>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QUrl>

namespace tomery::app {

using namespace std::chrono_literals;

namespace amazonround {

QWidget* settingsWindow(const QList<QWidget*>& windows) {
    for (auto* window : windows)
        if (window->isWindow() && window->isVisible() && window->objectName().startsWith("settings")) return window;
    return nullptr;
}

// The search is recursive, so a dialog parented to an inner widget counts too. The test on the
// parent's window drops a dialog opened from another dialog, whose parent belongs to that other
// dialog.
QDialog* attachedSheet(const QWidget* window) {
    if (!window) return nullptr;
    for (auto* dialog : window->findChildren<QDialog*>())
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal && dialog->parentWidget() &&
            dialog->parentWidget()->window() == window)
            return dialog;
    return nullptr;
}

}  // namespace amazonround

namespace {

using amazonround::attachedSheet;

// The Settings command: the first item with Ctrl+, in the first menu of the window's menu bar.
void chooseSettingsCommand(QWidget* window) {
    auto* main = qobject_cast<QMainWindow*>(window);
    // A window without a menu bar is left alone silently; the round then reports that no settings
    // window was found.
    if (!main || !main->menuBar()) return;
    const auto menus = main->menuBar()->actions();
    if (menus.isEmpty() || !menus.front()->menu()) return;
    for (auto* item : menus.front()->menu()->actions())
        if (item->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Comma)) {
            item->trigger();
            return;
        }
}

// The session's number (signed out 0, signed in 1, expired 2); none when the status can't be read.
Task<std::optional<std::int64_t>> sessionNumber(ScriptedRun& run) {
    // The lambda captures the store rather than run. A missing store and an unreadable status both
    // give nullopt, which is printed as -1.
    auto reading = onWorker(run.workers, [store = run.engine->amazonTitles()]() -> std::optional<std::int64_t> {
        if (!store) return std::nullopt;
        const auto status = store->status();
        if (!status) return std::nullopt;
        return static_cast<std::int64_t>(status->session);
    });
    co_return co_await reading;
}

// Whether amazonSync is on; on when the settings can't be read.
Task<bool> amazonSyncEnabled(ScriptedRun& run) {
    auto reading = onWorker(run.workers, [settings = run.engine->settings()] {
        const auto snapshot = settings->settings();
        return !snapshot || snapshot->value(catalog::SettingKeys::amazonSync());
    });
    co_return co_await reading;
}

std::string number(std::int64_t value) { return std::to_string(value); }

}  // namespace

Task<void> amazonRound(ScriptedRun& run, QWidget* window) {
    const auto server = run.options.loopbackOverrideURL();
    if (!server) {
        run.print("amazon_failed", "reason=no_fake_server");
        co_return;
    }
    chooseSettingsCommand(window);
    if (auto* library = qobject_cast<LibraryWindow*>(window); library && library->context().preferences)
        library->context().preferences->set(SettingsRoute::paneKey, std::string("devices"));
    auto& route = SettingsRoute::shared();
    route.setPage(std::nullopt);
    co_await Sleep{1s};

    // The search happens once, after the pause, so a window not visible by then ends the round.
    // The guard is needed because the user can close the window during the waits below.
    QPointer<QWidget> settings(amazonround::settingsWindow(QApplication::topLevelWidgets()));
    if (!settings) {
        run.print("amazon_failed", "reason=no_settings_window");
        co_return;
    }
    if (const auto secondary = secondaryScreens(*run.screens); !secondary.empty()) {
        const auto& target = secondary.front();
        const auto most = screenShowingMost(*run.screens, settings->frameGeometry());
        if (!most || most->geometry != target.geometry) {
            // Keeps the frame's size and centres it in the available area: an 800 by 600 frame on
            // a 1920 by 1040 area gets about 560 pixels on the left and 220 above.
            QRect frame(QPoint(), settings->frameGeometry().size());
            frame.moveCenter(target.available.center());
            settings->move(frame.topLeft());
        }
    }

    route.setSignInToAmazon(true);
    const double t0 = metadata::secondsNow();
    bool sheetSeen = attachedSheet(settings) != nullptr;
    // Up to 300 reads with 100 ms after each, so about 30 seconds plus the reads themselves.
    // Running out is no failure here; the session number printed below shows it.
    for (int reads = 1; !run.ended; ++reads) {
        auto reading = sessionNumber(run);
        const auto session = co_await reading;
        if (session == static_cast<std::int64_t>(catalog::AmazonSession::signedIn)) break;
        co_await Sleep{100ms};
        if (reads == 300) break;
        if (settings && attachedSheet(settings)) sheetSeen = true;
    }
    auto reading = sessionNumber(run);
    const auto session = co_await reading;
    const auto list = run.screens->screens();
    // The first screen listed stands for the primary one. With the settings window gone, the
    // answer is yes only when no screens are listed.
    bool primary = list.empty();
    if (settings) {
        const auto most = screenShowingMost(*run.screens, settings->frameGeometry());
        primary = most ? (!list.empty() && most->geometry == list.front().geometry) : list.empty();
    }
    const QString host = QUrl(QString::fromStdString(*server)).host(QUrl::FullyEncoded);
    run.print("amazon_signin", "session=" + number(session.value_or(-1)) + " sheet=" + number(sheetSeen ? 1 : 0) +
                                   " seconds=" + number(static_cast<std::int64_t>(metadata::secondsNow() - t0)) +
                                   " host=" + host.toStdString() + " primary=" + number(primary ? 1 : 0));

    for (int rounds = 0; rounds < 60 && !run.ended; ++rounds)
        if (settings && attachedSheet(settings)) co_await Sleep{100ms};
    // Reads closed=1 also when the settings window itself has gone.
    run.print("amazon_sheet", "closed=" + number(settings && attachedSheet(settings) ? 0 : 1));

    // 2400 rounds of 100 ms give about four minutes. Rounds that find the switch off skip the
    // pause, so the rest of the count runs out quickly.
    for (int rounds = 0; rounds < 2400 && !run.ended; ++rounds) {
        auto asking = amazonSyncEnabled(run);
        if (co_await asking) co_await Sleep{100ms};
    }
    // Asked once more because the loop can also end by its count or with the run.
    auto finalAnswer = amazonSyncEnabled(run);
    if (co_await finalAnswer) {
        run.print("amazon_failed", "reason=no_sign_out_signal");
        co_return;
    }
    auto syncing = onWorker(run.workers, [amazon = run.engine->amazon()] {
        return amazon ? amazon->syncNow().has_value() : false;
    });
    if (!co_await syncing) {
        run.print("amazon_failed", "reason=sign_out");
        co_return;
    }
    auto after = sessionNumber(run);
    run.print("amazon_signout", "session=" + number((co_await after).value_or(-1)));

    // Holds the coroutine for up to about 60 seconds of pauses; rounds that find the switch on
    // again don't pause.
    for (int rounds = 0; rounds < 600 && !run.ended; ++rounds) {
        auto asking = amazonSyncEnabled(run);
        if (!co_await asking) co_await Sleep{100ms};
    }
}

}  // namespace tomery::app
