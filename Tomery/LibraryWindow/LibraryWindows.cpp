/*
 * Keeps two separate weak lists: pairs of window and browse state in registration order, and
 * top-level windows in activation order. Watchers feed the first through registerWindow, which
 * also starts listening for focus changes; those feed the second through activated. The lookups
 * join the lists when asked, so a window may be in one and not in the other. The free functions at
 * the end turn a window, or the frontmost one, into its state, undo stack or queries.
 */
#include "LibraryWindows.hpp"

#include "Tomery/Common/FrontmostLibrary.hpp"

#include "Tomery/Common/BrowseState.hpp"
#include "LibraryWindow.hpp"

#include <QApplication>
#include <QEvent>
#include <QWindow>

#include <algorithm>

namespace tomery::app {

LibraryWindow* LibraryWindows::Entry::library() const { return qobject_cast<LibraryWindow*>(window); }

LibraryWindows::Watcher::Watcher(BrowseState& state, QWidget* parent) : QWidget(parent), state_(&state) {
    setFixedSize(0, 0);
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    // The base constructor sets the parent before this class's event() can be reached, so the
    // first entry is made by hand.
    enter();
}

bool LibraryWindows::Watcher::event(QEvent* event) {
    const bool handled = QWidget::event(event);
    // Only a change of the direct parent arrives as ParentChange; when an ancestor moves to
    // another window, the later Show enters the new one.
    if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show) enter();
    return handled;
}

void LibraryWindows::Watcher::enter() {
    // window() of a parentless widget is the widget itself, so without the test the watcher would
    // register itself as a window.
    if (state_) LibraryWindows::shared().registerWindow(parentWidget() ? window() : nullptr, *state_);
}

LibraryWindows& LibraryWindows::shared() {
    static LibraryWindows windows;
    return windows;
}

void LibraryWindows::registerWindow(QWidget* window, BrowseState& state) {
    // Keeps each window and each state in at most one entry: with (A, s1) and (B, s2) held,
    // registering (A, s2) drops both and leaves (A, s2).
    std::erase_if(entries_, [&](const Held& e) {
        return !e.window || !e.state || e.state.data() == &state || e.window.data() == window;
    });
    if (!window) return;
    entries_.push_back({window, &state});
    followFocus();
}

QWidget* LibraryWindows::window(const BrowseState& state) const {
    for (const auto& e : entries_)
        if (e.state && e.state.data() == &state) return e.window.data();
    return nullptr;
}

BrowseState* LibraryWindows::state(const QWidget* window) const {
    for (const auto& e : entries_)
        if (e.window && e.window.data() == window) return e.state.data();
    return nullptr;
}

std::vector<LibraryWindows::Entry> LibraryWindows::liveEntries() const {
    std::vector<Entry> live;
    for (const auto& e : entries_)
        if (e.window && e.state) live.push_back({e.window.data(), e.state.data()});
    return live;
}

std::optional<LibraryWindows::Entry> LibraryWindows::front() const {
    const auto live = liveEntries();
    if (live.empty()) return std::nullopt;
    // The order also holds activated windows that were never registered, such as dialogs; they
    // match no entry and are passed over.
    for (auto* window : orderedWindows())
        for (const auto& entry : live)
            if (entry.window == window) return entry;
    return live.back();
}

LibraryWindow* LibraryWindows::frontmost() const {
    const auto entry = front();
    return entry ? entry->library() : nullptr;
}

std::vector<LibraryWindow*> LibraryWindows::all() const {
    auto rest = liveEntries();
    std::vector<LibraryWindow*> frontToBack;
    for (auto* window : orderedWindows())
        if (auto it = std::ranges::find(rest, window, &Entry::window); it != rest.end()) {
            if (auto* library = it->library()) frontToBack.push_back(library);
            rest.erase(it);
        }
    // Registered A, B, C, D with C then A activated: the first loop takes C, A, this one adds D,
    // B, and the reversed result is B, D, A, C.
    for (auto it = rest.rbegin(); it != rest.rend(); ++it)
        if (auto* library = it->library()) frontToBack.push_back(library);
    return {frontToBack.rbegin(), frontToBack.rend()};
}

void LibraryWindows::activated(QWidget* window) {
    if (!window) return;
    std::erase_if(order_, [window](const QPointer<QWidget>& w) { return !w || w.data() == window; });
    order_.insert(order_.begin(), window);
}

std::vector<QWidget*> LibraryWindows::orderedWindows() const {
    std::erase_if(order_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    std::vector<QWidget*> out;
    for (const auto& w : order_) out.push_back(w.data());
    return out;
}

void LibraryWindows::offerOpenWindow(OpenWindow open) {
    if (!openWindow_) openWindow_ = std::move(open);
}

void LibraryWindows::followFocus() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    // The weak pointer empties when the application is destroyed, so a later one is connected
    // anew, while repeated registrations connect once.
    if (!app || followedApp_ == app) return;
    followedApp_ = app;
    QObject::connect(app, &QGuiApplication::focusWindowChanged, app, [this](QWindow* focused) {
        // Focus is null when no window of the application has it; the order then stays as it was.
        if (!focused) return;
        for (auto* widget : QApplication::topLevelWidgets())
            if (widget->windowHandle() == focused) return activated(widget);
    });
}

QWidget* frontmostLibraryWindow() { return LibraryWindows::shared().frontmost(); }

BrowseState* frontmostLibraryState() {
    auto* window = LibraryWindows::shared().frontmost();
    return window ? &window->state() : nullptr;
}

QUndoStack* libraryUndoStack(const QWidget* window) {
    auto* library = qobject_cast<const LibraryWindow*>(window);
    return library ? library->undoStack() : nullptr;
}

std::shared_ptr<ViewQueries> libraryQueries(const QWidget* window) {
    auto* library = qobject_cast<const LibraryWindow*>(window);
    return library ? library->queries() : nullptr;
}

}  // namespace tomery::app
