/*
 * Keeps weak window pointers in the order of last activation; adding, activating, removing and
 * both queries drop the entries of destroyed windows first.
 */
#include "LibraryWindows.hpp"

#include "LibraryWindow.hpp"

#include <algorithm>

namespace tomery::app {

LibraryWindows& LibraryWindows::shared() {
    static LibraryWindows windows;
    return windows;
}

// A QPointer turns null when its window is destroyed; windows_ is mutable so that the const
// queries can drop such entries too.
void LibraryWindows::prune() const {
    std::erase_if(windows_, [](const QPointer<LibraryWindow>& w) { return w.isNull(); });
}

// A window already listed keeps its place; only activated moves it to the end.
void LibraryWindows::add(LibraryWindow* window) {
    prune();
    if (std::ranges::none_of(windows_, [window](const QPointer<LibraryWindow>& w) { return w.data() == window; }))
        windows_.emplace_back(window);
}

void LibraryWindows::activated(LibraryWindow* window) {
    remove(window);
    windows_.emplace_back(window);
}

void LibraryWindows::remove(LibraryWindow* window) {
    prune();
    std::erase_if(windows_, [window](const QPointer<LibraryWindow>& w) { return w.data() == window; });
}

LibraryWindow* LibraryWindows::frontmost() const {
    prune();
    return windows_.empty() ? nullptr : windows_.back().data();
}

std::vector<LibraryWindow*> LibraryWindows::all() const {
    prune();
    std::vector<LibraryWindow*> out;
    for (const auto& w : windows_) out.push_back(w.data());
    return out;
}

}  // namespace tomery::app
