#pragma once
// The open library windows of the process: each entry is a window and its browse state, both held weakly, so the
// registry never keeps either alive. A library window carries a `Watcher` in its widget tree, which enters the
// window whenever the watcher moves into it and takes its state out when it leaves. The windows' front-to-back
// order is the order they were last activated (the application's focus window changes) or brought forward. Code
// outside any window (notification clicks, the desktop entry, the assistant) finds the window to act on here, and
// the first library window leaves here the action that opens a window by its identifier. GUI thread only.
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QWindow;

namespace tomery::app {

class BrowseState;
class LibraryWindow;

class LibraryWindows {
public:
    struct Entry {
        QWidget* window = nullptr;
        BrowseState* state = nullptr;
        // The window as a library window; none for a window of another kind.
        LibraryWindow* library() const;
    };
    // Opens a window by its scene identifier ("library", "settings", …).
    using OpenWindow = std::function<void(const std::string& identifier)>;

    // A zero-size child widget that enters its window with its state whenever its parent changes or it is shown;
    // without a window it takes its state out. It keeps the state it was made with.
    class Watcher : public QWidget {
    public:
        Watcher(BrowseState& state, QWidget* parent);

    protected:
        bool event(QEvent* event) override;

    private:
        void enter();
        QPointer<BrowseState> state_;
    };

    static LibraryWindows& shared();

    // Removes the entries whose window or state is gone, whose state is this state or whose window is this window;
    // then, when a window is given, adds the pair last. (`register` is a keyword.)
    void registerWindow(QWidget* window, BrowseState& state);
    // The window of the first live entry with this state, and the state of the first live entry with this window.
    QWidget* window(const BrowseState& state) const;
    BrowseState* state(const QWidget* window) const;
    // The live entry whose window comes first front to back; when none of them is ordered, the one registered last.
    std::optional<Entry> front() const;
    // The front entry's library window, or none.
    LibraryWindow* frontmost() const;
    // Every live library window, the frontmost last (the ordered ones by their order, before them the others,
    // the one registered last nearest the ordered ones).
    std::vector<LibraryWindow*> all() const;

    // The window came to the front: it was activated or ordered forward.
    void activated(QWidget* window);
    // The windows in front-to-back order, as far as they were ever activated.
    std::vector<QWidget*> orderedWindows() const;

    // The action that opens windows, stored by the first library window; none until then.
    const OpenWindow& openWindow() const { return openWindow_; }
    // Stores the action when none is stored yet.
    void offerOpenWindow(OpenWindow open);

private:
    void followFocus();
    std::vector<Entry> liveEntries() const;

    struct Held {
        QPointer<QWidget> window;
        QPointer<BrowseState> state;
    };
    std::vector<Held> entries_;
    mutable std::vector<QPointer<QWidget>> order_;  // the frontmost first
    OpenWindow openWindow_;
    QPointer<QObject> followedApp_;
};

}  // namespace tomery::app
