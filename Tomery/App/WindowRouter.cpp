/*
 * Keeps a list of the windows it made and answers every lookup from it. open() reuses a matching
 * entry or asks the factory for a window, places it, records it and emits `opened`; show() finds
 * or opens a library window and passes the request to it. Entries hold QPointers, which turn null
 * when a window is destroyed, so lookups prune the list before reading it.
 */
#include "WindowRouter.hpp"

#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/LibraryWindow/LibraryWindows.hpp"
#include "Tomery/Common/ScreenPlacement.hpp"

#include <QApplication>
#include <QEvent>

#include <algorithm>

namespace tomery::app {

WindowRouter::WindowRouter(Factory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {}

// Const because the const lookups call it; entries_ is mutable for that reason.
void WindowRouter::prune() const {
    std::erase_if(entries_, [](const Entry& e) { return e.window.isNull(); });
}

void WindowRouter::raise(Entry& entry) {
    entry.window->show();
    entry.window->raise();
    entry.window->activateWindow();
}

QWidget* WindowRouter::find(Scene scene, std::optional<std::int64_t> value) const {
    prune();
    // The value counts only for readers: asking for settings with value 5 still finds the one
    // settings window, while a reader for book 5 doesn't match one for book 6. For the library
    // scene this gives the oldest window still open.
    for (const auto& e : entries_)
        if (e.scene == scene && (scene != Scene::reader || e.value == value)) return e.window;
    return nullptr;
}

QWidget* WindowRouter::open(Scene scene, std::optional<std::int64_t> value, bool background) {
    prune();
    if (scene != Scene::library) {
        for (auto& e : entries_)
            if (e.scene == scene && (scene != Scene::reader || e.value == value)) {
                raise(e);
                return e.window;
            }
    }
    // The window that asked (the active one, else the frontmost library window) is the one it opens over.
    const QWidget* parent = QApplication::activeWindow();
    // Must be looked up before the factory runs, so that the new window can't be taken for its own
    // parent.
    if (!parent) parent = frontmostLibrary();
    QWidget* window = factory_(scene, scene == Scene::reader ? value : std::nullopt);
    if (!window) return nullptr;
    // The first library window keeps its size and the window manager's place.
    if (scene != Scene::library || parent) placeOnParentScreen(window, parent);
    // Closing then destroys the window instead of hiding it, which is what lets prune() drop its
    // entry.
    window->setAttribute(Qt::WA_DeleteOnClose);
    entries_.push_back({scene, scene == Scene::reader ? value : std::nullopt, window});
    if (background) {
        window->setAttribute(Qt::WA_ShowWithoutActivating);
        window->showMinimized();
    } else {
        raise(entries_.back());
    }
    emit opened(scene, window);
    return window;
}

std::vector<QWidget*> WindowRouter::windows(Scene scene) const {
    prune();
    std::vector<QWidget*> result;
    for (const auto& e : entries_)
        if (e.scene == scene) result.push_back(e.window);
    return result;
}

LibraryWindow* WindowRouter::frontmostLibrary() const {
    prune();
    // The process's registry knows the activation order; this router answers for the windows it opened.
    const auto ordered = LibraryWindows::shared().all();
    // Walks from the most recently activated window back and skips any that this router did not
    // open.
    for (auto it = ordered.rbegin(); it != ordered.rend(); ++it)
        if (std::ranges::any_of(entries_, [&](const Entry& e) { return e.window.data() == *it; })) return *it;
    return nullptr;
}

std::optional<ShownScreen> WindowRouter::show(const ShowRequest& request) {
    auto* window = frontmostLibrary();
    if (!window) window = qobject_cast<LibraryWindow*>(open(Scene::library));
    if (!window) return std::nullopt;
    window->show();
    window->raise();
    window->activateWindow();
    return window->showRequest(request);
}

}  // namespace tomery::app
