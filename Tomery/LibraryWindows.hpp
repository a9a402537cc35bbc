#pragma once
// The open library windows of the process, held weakly in the order they were last activated (the frontmost
// last). Windows enter when they are made and leave when they are destroyed; code outside any window (notification
// clicks, the desktop entry, the assistant) finds the window to act on here. GUI thread only.
#include <QPointer>

#include <vector>

namespace tomery::app {

class LibraryWindow;

class LibraryWindows {
public:
    static LibraryWindows& shared();

    void add(LibraryWindow* window);
    // Makes the window the frontmost one.
    void activated(LibraryWindow* window);
    void remove(LibraryWindow* window);

    // The window activated last, or none.
    LibraryWindow* frontmost() const;
    // Every open window, the frontmost last.
    std::vector<LibraryWindow*> all() const;

private:
    void prune() const;

    mutable std::vector<QPointer<LibraryWindow>> windows_;
};

}  // namespace tomery::app
