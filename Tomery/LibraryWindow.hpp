#pragma once
// A library window: "Tomery", 1440×900 at first and never smaller than 900×560. Its browsing content comes with
// the library window itself; until then the window holds what it was asked to show. When the catalog can't be
// opened it shows the catalog error instead (at least 500×300).
#include "WindowRouter.hpp"

#include <QMainWindow>

#include <optional>
#include <string>

namespace tomery::app {

class LibraryWindow : public QMainWindow {
    Q_OBJECT
public:
    // `openError` set: the window shows the catalog error with that description.
    explicit LibraryWindow(std::optional<std::string> openError, QWidget* parent = nullptr);

    bool showsCatalogError() const { return showsError_; }
    ShownScreen showRequest(const ShowRequest& request);
    const ShownScreen& shown() const { return shown_; }

private:
    bool showsError_ = false;
    ShownScreen shown_{"all", "", {}};
};

}  // namespace tomery::app
