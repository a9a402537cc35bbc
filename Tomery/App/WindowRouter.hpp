#pragma once
// The open windows, keyed by scene: any number of library windows; one import history, AI fixes and settings
// window, brought forward when asked for again; one reader window per book id. The router makes windows through
// its factory and forgets them when they are destroyed. GUI thread only.
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Common/ShowRequest.hpp"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class LibraryWindow;

class WindowRouter : public QObject {
    Q_OBJECT
public:
    using Factory = std::function<QWidget*(Scene scene, std::optional<std::int64_t> value)>;

    explicit WindowRouter(Factory factory, QObject* parent = nullptr);

    // Opens the scene's window (a new one for "library"), or brings the existing one forward; shows and raises it.
    // In the background a new window is shown minimized and doesn't take the focus.
    QWidget* open(Scene scene, std::optional<std::int64_t> value = std::nullopt, bool background = false);
    QWidget* find(Scene scene, std::optional<std::int64_t> value = std::nullopt) const;
    std::vector<QWidget*> windows(Scene scene) const;
    // Of the library windows this router opened, the one activated last (the newest until one is), or none.
    LibraryWindow* frontmostLibrary() const;

    // Shows the request in the frontmost library window (opening one when none is open).
    std::optional<ShownScreen> show(const ShowRequest& request);

signals:
    void opened(tomery::app::Scene scene, QWidget* window);

private:
    struct Entry {
        Scene scene;
        std::optional<std::int64_t> value;
        QPointer<QWidget> window;
    };
    void prune() const;
    void raise(Entry& entry);

    Factory factory_;
    mutable std::vector<Entry> entries_;
};

}  // namespace tomery::app
