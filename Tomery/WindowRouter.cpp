/*
 * Opens windows by scene and keeps guarded pointers to them. open() raises a scene's existing
 * window, telling reader windows apart by value, and otherwise asks the factory for one; the
 * library scene gets a new window on each call. Closing a window deletes it and a later prune()
 * drops its entry, so lookups prune before they read entries_. show() passes a request to the
 * frontmost library window, opening one if there is none.
 */
#include "WindowRouter.hpp"

#include "LibraryWindow.hpp"

#include <QEvent>

#include <algorithm>

namespace tomery::app {

WindowRouter::WindowRouter(Factory factory, QObject* parent) : QObject(parent), factory_(std::move(factory)) {}

void WindowRouter::prune() const {
    std::erase_if(entries_, [](const Entry& e) { return e.window.isNull(); });
}

void WindowRouter::raise(Entry& entry) {
    // The counter grows with each raise, so a larger raisedAt means a later raise; an entry opened
    // in the background keeps 0 until then.
    entry.raisedAt = ++raises_;
    entry.window->show();
    entry.window->raise();
    entry.window->activateWindow();
}

QWidget* WindowRouter::find(Scene scene, std::optional<std::int64_t> value) const {
    prune();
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
    QWidget* window = factory_(scene, scene == Scene::reader ? value : std::nullopt);
    if (!window) return nullptr;
    window->setAttribute(Qt::WA_DeleteOnClose);
    entries_.push_back({scene, scene == Scene::reader ? value : std::nullopt, window, 0});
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
    const Entry* best = nullptr;
    for (const auto& e : entries_) {
        if (e.scene != Scene::library) continue;
        const bool active = e.window->isActiveWindow();
        // The active window wins at once, since one activated by a click doesn't pass through
        // raise(). With none active the latest raise wins: for raisedAt 2, 5 and 3 the second
        // entry is kept.
        if (!best || active || (!best->window->isActiveWindow() && e.raisedAt > best->raisedAt)) best = &e;
        if (active) break;
    }
    return best ? qobject_cast<LibraryWindow*>(best->window.data()) : nullptr;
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
