/*
 * Acts on the reader's windows as a user would and turns what the widgets, the session and the web
 * page then show into harness lines. Free helpers press keys, find windows and turn values into
 * field text; the coroutines of `ReaderChecks` combine them, polling with short sleeps until a
 * window or a session appears. Values from the page come through `PageScript`, which suspends a
 * coroutine until the script or a timer answers. Windows are held as `QPointer` across those waits
 * because they may close meanwhile, and are tested again before use. The checks share the bridge,
 * the preferences and the screens, so a preference has to be written before the window or key
 * press that depends on it.
 */
#include "ReaderChecks.hpp"

#include "ScriptBridge.hpp"

#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include <QAbstractItemModel>
#include <QApplication>
#include <QComboBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QTimer>
#include <QToolButton>
#include <QWebEngineScript>
#include <QWebEngineView>
#include <QWindow>
#include <qpa/qwindowsysteminterface.h>

#include <array>

namespace tomery::app {

namespace {

using namespace std::chrono_literals;

// These texts are how the progress pop-up is recognised, so they must match the wording of its
// items exactly.
const std::array<QString, 3> progressTitles = {QStringLiteral("Time left in chapter"),
                                               QStringLiteral("Percent of book"), QStringLiteral("Page in chapter")};

bool isProgressTitle(const QString& text) {
    return std::find(progressTitles.begin(), progressTitles.end(), text) != progressTitles.end();
}

// Depth-first: the first combo box, or tool button with a menu, that shows one of the progress titles; a combo
// box's own children are not searched.
QWidget* progressPopUp(QWidget* view) {
    if (!view) return nullptr;
    // A combo box ends the search of its branch either way; the caller then goes on with the next
    // sibling.
    if (auto* combo = qobject_cast<QComboBox*>(view)) return isProgressTitle(combo->currentText()) ? combo : nullptr;
    // A tool button whose text is something else is not the end: its children are still searched
    // below.
    if (auto* button = qobject_cast<QToolButton*>(view); button && button->menu() && isProgressTitle(button->text()))
        return button;
    // Children that are windows themselves, such as dialogs or a button's menu, are skipped, so
    // the search stays inside the one window.
    for (auto* child : view->children())
        if (auto* widget = qobject_cast<QWidget*>(child); widget && !widget->isWindow())
            if (auto* found = progressPopUp(widget)) return found;
    return nullptr;
}

// Opens the pop-up's list, reads whether the item of that title is enabled and closes the list again.
std::string popUpItemState(QWidget* popUp, const QString& title) {
    // Stays "missing" when no item has the title, and also when the widget is neither a combo box
    // nor a tool button with a menu.
    std::string state = "missing";
    if (auto* combo = qobject_cast<QComboBox*>(popUp)) {
        combo->showPopup();
        const auto* model = combo->model();
        for (int row = 0; model && row < model->rowCount(combo->rootModelIndex()); ++row) {
            // The combo box's own root and column are used, so the text compared is the one its
            // list displays even if the model holds more columns or levels.
            const auto index = model->index(row, combo->modelColumn(), combo->rootModelIndex());
            if (model->data(index, Qt::DisplayRole).toString() != title) continue;
            state = (model->flags(index) & Qt::ItemIsEnabled) ? "on" : "off";
            break;
        }
        combo->hidePopup();
    } else if (auto* button = qobject_cast<QToolButton*>(popUp); button && button->menu()) {
        auto* menu = button->menu();
        // Shown without a loop of its own: the menu brings its items up to date as it shows.
        menu->popup(button->mapToGlobal(button->rect().bottomLeft()));
        // The match is exact and the first one decides; a mnemonic ampersand in an action's text
        // counts as part of it.
        for (auto* action : menu->actions())
            if (!action->isSeparator() && action->text() == title) {
                state = action->isEnabled() ? "on" : "off";
                break;
            }
        menu->hide();
    }
    return state;
}

std::string flowName(ReaderStyle::Flow flow) {
    return flow == ReaderStyle::Flow::scrolled ? "scrolled" : "paginated";
}

// The two exceptions let a caller look for a second window while known ones share the title; null
// excludes nothing. Titles are compared as shown, so a book title containing "[*]" still matches.
QWidget* windowTitled(const QString& title, const QWidget* except1, const QWidget* except2) {
    for (auto* window : QApplication::topLevelWidgets())
        if (window != except1 && window != except2 && window->isVisible() && shownTitle(window) == title) return window;
    return nullptr;
}

}  // namespace

void pressKey(QWidget* window, ScriptKey key) {
    // Without a native window handle there is nothing to deliver to, and the key is dropped
    // silently.
    if (!window || !window->windowHandle()) return;
    int code = Qt::Key_Space;
    QString text = QStringLiteral(" ");
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
    // Arrow keys carry no text, so the space preset above is cleared; Escape and Y replace it with
    // their own character.
    if (key == ScriptKey::right) code = Qt::Key_Right, text.clear();
    else if (key == ScriptKey::down) code = Qt::Key_Down, text.clear();
    else if (key == ScriptKey::escape) code = Qt::Key_Escape, text = QString(QChar(0x1b));
    else if (key == ScriptKey::controlY) code = Qt::Key_Y, text = QStringLiteral("y"), modifiers = Qt::ControlModifier;
    // Synchronous delivery runs the handlers before the call returns, so the window can be
    // destroyed between press and release; the guarded pointer shows that.
    QPointer<QWindow> target(window->windowHandle());
    QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(target, QEvent::KeyPress, code,
                                                                                        modifiers, text);
    // The press may have closed the window.
    if (target)
        QWindowSystemInterface::handleKeyEvent<QWindowSystemInterface::SynchronousDelivery>(
            target, QEvent::KeyRelease, code, modifiers, text);
}

std::int64_t windowNumber(const QWidget* window) {
    // Asks the top-level window, so a child widget gives its window's number. `winId()` creates
    // the native window if there is none yet; 0 means no window.
    return window ? static_cast<std::int64_t>(window->window()->winId()) : 0;
}

std::string appearanceName(const QWidget* window) {
    if (!window) return "light";
    return window->palette().color(QPalette::Window).lightness() < 128 ? "dark" : "light";
}

std::string systemAppearanceName() {
    return SystemAppearance::shared().isDark() ? "dark" : "light";
}

QString shownTitle(const QWidget* window) {
    // Qt reads a single "[*]" in a title as the place of the modified mark, so a literal one is
    // stored doubled. The replacement works on the returned copy and leaves the window's title
    // alone.
    return window ? window->windowTitle().replace(QStringLiteral("[*][*]"), QStringLiteral("[*]")) : QString();
}

std::string threeDecimals(double value) {
    char text[64];
    // 0.12345 gives "0.123" and -1 gives "-1.000"; a text longer than 63 characters would be cut
    // to fit the buffer.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

std::string pageValueText(const QVariant& value) {
    // An invalid value, such as a script's undefined, reads the same as a real null.
    if (!value.isValid() || value.isNull()) return "null";
    const auto type = value.metaType().id();
    if (type == QMetaType::QVariantMap || type == QMetaType::QVariantList || type == QMetaType::QVariantHash ||
        type == QMetaType::QStringList) {
        // Goes through JSON so that nested lists and maps are written out too; a list of 1 and 2
        // becomes "[1,2]".
        const auto json = QJsonValue::fromVariant(value);
        const auto document = json.isObject() ? QJsonDocument(json.toObject()) : QJsonDocument(json.toArray());
        return document.toJson(QJsonDocument::Compact).toStdString();
    }
    if (type == QMetaType::Bool) return value.toBool() ? "true" : "false";
    return value.toString().toStdString();
}

std::string inspectField(const QString& key, const QVariantMap& map) {
    const auto found = map.find(key);
    // An absent key gives "-" while a present null gives "null", so the two can be told apart.
    // `lineText` gets the whole field, key included.
    return lineText(key.toStdString() + "=" + (found == map.end() ? std::string("-") : pageValueText(*found)));
}

std::string inspectFields(const QVariantMap& map) {
    std::string fields;
    // A QVariantMap keeps its keys in ascending order.
    for (auto it = map.begin(); it != map.end(); ++it) {
        // The separator is added outside `inspectField`, so it stays a real space: a=true and b=2
        // give "a=true b=2".
        if (!fields.empty()) fields += ' ';
        fields += inspectField(it.key(), map);
    }
    return fields;
}

std::string phaseText(const ReaderSession* session) {
    if (!session) return "nil";
    using Kind = ReaderSession::Phase::Kind;
    switch (session->phase().kind) {
        case Kind::loading: return "loading";
        case Kind::reading: return "reading";
        case Kind::failed: return lineText("failed(" + session->phase().reason + ")");
    }
    // Reached only if the kind holds a value outside the three cases.
    return "nil";
}

// The script's callback and the timer race for one shared `State`. Whichever comes first stores
// its value and queues the resumption; the later one finds `answered` set and does nothing, since
// resuming a handle twice would be undefined behaviour. The callbacks own the state jointly, so a
// late answer is harmless even after the coroutine's frame is gone.
void PageScript::await_suspend(std::coroutine_handle<> handle) {
    state->handle = handle;
    state->context = stepContext();
    const auto answer = [state = state](std::optional<QVariant> value) {
        if (state->answered) return;
        state->answered = true;
        state->value = std::move(value);
        // Resuming through a queued call keeps the coroutine from running inside the page's
        // callback or before this function has returned. If the context object is gone, the
        // coroutine is not resumed.
        if (state->context)
            QMetaObject::invokeMethod(
                state->context.data(), [handle = state->handle] { handle.resume(); }, Qt::QueuedConnection);
    };
    // The timer is set before the script starts, so a page that never calls back still ends the
    // wait.
    QTimer::singleShot(limit, stepContext(), [answer] { answer(std::nullopt); });
    page->runJavaScript(script, QWebEngineScript::MainWorld, [answer](const QVariant& value) { answer(value); });
}

Task<std::optional<std::string>> pageText(std::shared_ptr<ReaderSession> session, QString script) {
    // A null page makes `await_ready` true, so the await gives no value at once instead of waiting
    // for the limit.
    PageScript evaluating{session && session->page() ? session->page().get() : nullptr, std::move(script)};
    const auto value = co_await evaluating;
    // The type is tested as well as the presence, because a script that yields nothing can still
    // answer with an invalid `QVariant`.
    if (!value || value->metaType().id() != QMetaType::QString) co_return std::nullopt;
    co_return value->toString().toStdString();
}

Task<QVariantMap> inspectReaderPage(std::shared_ptr<ReaderSession> session) {
    PageScript evaluating{session && session->page() ? session->page().get() : nullptr,
                          QStringLiteral("window.tomery.inspect()")};
    const auto value = co_await evaluating;
    // An empty map stands for every failure here; `reportReaderProgress` then prints "-" for the
    // page fields.
    if (!value || value->metaType().id() != QMetaType::QVariantMap) co_return QVariantMap();
    co_return value->toMap();
}

void ReaderChecks::print(std::string_view event, const std::string& fields) const {
    printHarnessLine(event, fields, out);
}

ReaderStyle::Flow ReaderChecks::flow() const {
    // Any text other than "scrolled", and a missing store, count as paginated.
    return preferences && preferences->text("readerFlow") == "scrolled" ? ReaderStyle::Flow::scrolled
                                                                         : ReaderStyle::Flow::paginated;
}

Task<std::shared_ptr<ReaderSession>> ReaderChecks::waitForReader() const {
    // About 5 s in all. A session still loading, or none yet, keeps the loop going; a failure ends
    // it at once. Running out prints nothing here, so the caller has to report a null result.
    for (int attempt = 0; attempt < 200; ++attempt) {
        if (auto session = bridge->reader()) {
            if (session->phase().kind == ReaderSession::Phase::Kind::reading) co_return session;
            if (session->phase().kind == ReaderSession::Phase::Kind::failed) {
                print("reader_failed", "reason=" + lineText(session->phase().reason));
                co_return nullptr;
            }
        }
        co_await Sleep{25ms};
    }
    co_return nullptr;
}

Task<void> ReaderChecks::reportReaderCss(std::string label, std::shared_ptr<ReaderSession> session) const {
    auto inspecting = inspectReaderPage(session);
    const auto map = co_await inspecting;
    // Looked up after the await, since the view may have gone while the script ran; the width is 0
    // then.
    const auto* view = session && session->page() ? QWebEngineView::forPage(session->page().get()) : nullptr;
    const std::int64_t width = view ? view->rect().width() : 0;
    print("reader_css", "case=" + label + " window=" + std::to_string(width) + " " + inspectFields(map));
}

Task<void> ReaderChecks::reportReaderProgress(ReaderProgress style, std::shared_ptr<ReaderSession> session,
                                              std::string extra) const {
    // Read once before the await and used for both `flow=` and the label, so the two agree even if
    // the preference changes meanwhile.
    const auto shownFlow = flow();
    auto inspecting = inspectReaderPage(session);
    const auto map = co_await inspecting;
    const std::string text = session ? lineText(session->progressText(style, shownFlow)) : std::string();
    // The label comes from the session but these numbers come from the page itself, so the line
    // lets the two be compared.
    const auto entry = [&map](const char* key) {
        const auto found = map.find(QString::fromLatin1(key));
        return found == map.end() ? std::string("-") : pageValueText(*found);
    };
    print("reader_progress", "style=" + std::string(rawValue(style)) + " flow=" + flowName(shownFlow) +
                                 " label=" + (text.empty() ? std::string("-") : text) + " page=" + entry("page") +
                                 " pages=" + entry("pages") + " " + extra);
}

Task<std::string> ReaderChecks::progressMenuItem(QPointer<QWidget> libraryWindow, QString title) const {
    // Set before the window opens so that it can come up on this pane; the pop-up is searched for
    // there.
    if (preferences) preferences->set("settingsPane", std::string("reader"));
    // The result is not needed: if nothing opens, the loop below runs out after about 2 s and the
    // answer is "missing".
    openSettingsFromMenu(libraryWindow);
    QPointer<QWidget> settings;
    for (int look = 0; look < 40 && !settings; ++look) {
        co_await Sleep{50ms};
        settings = visibleSettingsWindow();
    }
    if (!settings) co_return "missing";
    const auto secondary = secondaryScreens(*screens);
    // With a secondary screen present, the window is centred on the first one unless it is mostly
    // there already. The frame size counts the title bar: an available area of 1920 by 1080 at
    // (1920, 0) has its centre at (2879, 539), so a 600 by 400 frame moves to (2579, 339).
    if (!secondary.empty() && screenShowingMost(settings, *screens) != secondary.front()) {
        const QRect visible = secondary.front().available;
        const QSize size = settings->frameGeometry().size();
        settings->move(visible.center().x() - size.width() / 2, visible.center().y() - size.height() / 2);
    }
    co_await Sleep{800ms};
    if (!settings) co_return "missing";
    auto* popUp = progressPopUp(settings);
    const std::string state = popUp ? popUpItemState(popUp, title) : std::string("missing");
    // The state is already a plain string, so closing the window, which may destroy the pop-up,
    // cannot affect it. The window is tested again because opening the pop-up runs other code.
    if (settings) settings->close();
    co_return state;
}

Task<void> ReaderChecks::checkReaderPlacement(QPointer<QWidget> libraryWindow, QString title,
                                              QPointer<QWidget> detached) const {
    if (detached) detached->close();
    // Waits up to 2 s, sleeping just while a visible window still has the title; once it is gone
    // the remaining rounds pass without delay.
    for (int check = 0; check < 40; ++check)
        if (windowTitled(title, nullptr, nullptr)) co_await Sleep{50ms};
    const bool detachedClosed = !windowTitled(title, nullptr, nullptr);
    // Must be stored before Space is pressed below, as the placement is what the key press is
    // meant to exercise.
    if (preferences) preferences->set("readerPlacement", std::string("newWindow"));
    if (libraryWindow) {
        libraryWindow->raise();
        libraryWindow->activateWindow();
        // Typed keys go to the focused widget, so the book list has to hold the focus for Space to
        // reach it.
        if (auto* list = bookListView(libraryWindow)) list->setFocus(Qt::OtherFocusReason);
    }
    co_await Sleep{600ms};
    const std::int64_t before = visibleWindowCount();
    pressKey(libraryWindow, ScriptKey::space);
    QPointer<QWidget> found;
    for (int look = 0; look < 100 && !found; ++look) {
        co_await Sleep{50ms};
        // The library and the old detached window are excluded, so a match is a window that is
        // neither of them.
        found = windowTitled(title, libraryWindow, detached);
    }
    if (found) {
        placeOnScreenOf(found, libraryWindow, *screens);
        found->repaint();
    }
    co_await Sleep{2000ms};
    // Read back from the store rather than assumed, so the line shows the setting in force when it
    // is printed.
    const bool newWindow = preferences && preferences->text("readerPlacement") == "newWindow";
    print("reader_placement", std::string("setting=") + (newWindow ? "newWindow" : "libraryWindow") +
                                  " detached_closed=" + (detachedClosed ? "1" : "0") +
                                  " library_reading=" + (bridge->reader() ? "1" : "0") +
                                  " windows_before=" + std::to_string(before) + " new_window=" +
                                  (found ? std::to_string(windowNumber(found)) : std::string("none")) +
                                  " title=" + (found ? lineText(shownTitle(found).toStdString()) : std::string("-")));
    co_await Sleep{2000ms};
}

QWidget* visibleSettingsWindow() {
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible() && window->objectName().startsWith(QStringLiteral("settings"))) return window;
    return nullptr;
}

// Finds the item by its shortcut, not its label, in the first menu alone; submenus are not
// entered. True means the item was triggered, not that a window has appeared, so callers poll for
// it.
bool openSettingsFromMenu(QWidget* window) {
    auto* main = qobject_cast<QMainWindow*>(window);
    auto* bar = main ? main->menuBar() : nullptr;
    if (!bar || bar->actions().isEmpty()) return false;
    auto* menu = bar->actions().front()->menu();
    if (!menu) return false;
    for (auto* action : menu->actions())
        if (action->shortcut() == QKeySequence(Qt::CTRL | Qt::Key_Comma)) {
            action->trigger();
            return true;
        }
    return false;
}

std::int64_t visibleWindowCount() {
    std::int64_t count = 0;
    // Counts every kind of top-level widget, open menus and pop-ups included, so compare counts
    // taken in like situations.
    for (auto* window : QApplication::topLevelWidgets())
        if (window->isVisible()) ++count;
    return count;
}

void placeOnScreenOf(QWidget* window, const QWidget* onScreenOf, const ScreenSource& screens) {
    // No screen comes back when the reference window cannot be matched to one; the first screen of
    // the list is used then.
    auto screen = screenShowingMost(onScreenOf, screens);
    if (!screen) {
        const auto list = screens.screens();
        if (list.empty()) return;  // nowhere to go: left where it opened
        screen = list.front();
    }
    window->setGeometry(testDisplayFrame(screen->available));
}

}  // namespace tomery::app
