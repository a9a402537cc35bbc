#pragma once
// Where the person chooses files and folders for an import. A panel returns at once and answers later on the GUI
// thread, once, with what was chosen (nothing when cancelled). Tests give their own panel.
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace tomery::app {

class FilePanel {
public:
    struct Request {
        QString title;
        QString prompt;   // the accept button
        QString message;  // shown above the file list
        QString directory;  // where it opens; empty: the home folder
    };
    using Items = std::function<void(std::vector<std::filesystem::path>)>;
    using Folder = std::function<void(std::optional<std::filesystem::path>)>;

    virtual ~FilePanel() = default;
    // Books and folders of books, several at once; empty when the person cancels.
    virtual void chooseItems(QWidget* parent, const Request& request, Items chosen) = 0;
    // One folder, no files; none when the person cancels.
    virtual void chooseFolder(QWidget* parent, const Request& request, Folder chosen) = 0;
};

// The Qt file dialog, opened with QFileDialog::open(): the event loop goes on while it is up.
class DialogFilePanel final : public FilePanel {
public:
    void chooseItems(QWidget* parent, const Request& request, Items chosen) override;
    void chooseFolder(QWidget* parent, const Request& request, Folder chosen) override;
};

}  // namespace tomery::app
