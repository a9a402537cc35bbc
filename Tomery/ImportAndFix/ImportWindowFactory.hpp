#pragma once
// What the app's import and fix windows and sheets share: the engine, where their work runs, the file manager, how
// other windows are opened, and one ordered queue for the settings the sheets write. It makes the "ai-fixes" and
// "import-history" windows and presents the Fix Metadata and Calibre import sheets of the book flows, each on the
// window the flows name, and empties the flows' field when its sheet closes. GUI thread only.
#include "Tomery/Books/BookFlows.hpp"
#include "Tomery/Common/FileViewer.hpp"
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Common/SettingsContext.hpp"

#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QWidget>

#include <functional>
#include <memory>

namespace tomery::app {

class ImportWindowFactory {
public:
    struct Parts {
        const libraryfs::Engine* engine = nullptr;
        std::shared_ptr<catalog::Executor> workers;
        std::shared_ptr<catalog::Executor> gui;
        std::shared_ptr<catalog::Clock> clock;
        std::shared_ptr<FileViewer> viewer;  // none: nothing is revealed
        std::function<void(Scene)> openWindow = [](Scene) {};
    };

    explicit ImportWindowFactory(Parts parts);
    // The settings writes asked for still run.
    ~ImportWindowFactory();

    QWidget* makeAIFixes(QWidget* parent = nullptr) const;
    QWidget* makeImportHistory(QWidget* parent = nullptr) const;
    // Presents the sheets the flows ask for on the window `host` gives (none: a window of their own).
    void attach(BookFlows& flows, std::function<QWidget*()> host);
    // The context a sheet's settings model is made with.
    SettingsContext sheetContext() const;

private:
    Parts parts_;
    std::shared_ptr<catalog::SerialExecutor> writes_;
};

}  // namespace tomery::app
