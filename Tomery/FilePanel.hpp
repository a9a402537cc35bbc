#pragma once
// Where the person chooses files and folders for an import. Tests give their own panel.
#include <QString>
#include <QWidget>

#include <filesystem>
#include <optional>
#include <vector>

namespace tomery::app {

class FilePanel {
public:
    struct Request {
        QString title;
        QString prompt;   // the accept button
        QString message;  // shown above the file list
    };
    virtual ~FilePanel() = default;
    // Books and folders of books, several at once; empty when the person cancels.
    virtual std::vector<std::filesystem::path> chooseItems(QWidget* parent, const Request& request) = 0;
    // One folder; none when the person cancels.
    virtual std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const Request& request) = 0;
};

// The panel of the Qt file dialog.
class DialogFilePanel final : public FilePanel {
public:
    std::vector<std::filesystem::path> chooseItems(QWidget* parent, const Request& request) override;
    std::optional<std::filesystem::path> chooseFolder(QWidget* parent, const Request& request) override;
};

}  // namespace tomery::app
