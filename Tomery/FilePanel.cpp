/*
 * Runs Qt's file dialog modally to pick several files or one folder. Both methods let prepare()
 * set the shared texts and start folder, then set their own mode, and turn a cancel into an empty
 * result.
 */
#include "FilePanel.hpp"

#include <QFileDialog>
#include <QGridLayout>
#include <QLabel>

namespace tomery::app {

namespace {

void prepare(QFileDialog& dialog, const FilePanel::Request& request) {
    // Qt's own dialog has a grid layout that the message can be added to; a native one would not
    // show it.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setWindowTitle(request.title);
    dialog.setLabelText(QFileDialog::Accept, request.prompt);
    dialog.setDirectory(QDir::home());
    if (auto* grid = qobject_cast<QGridLayout*>(dialog.layout()); grid && !request.message.isEmpty()) {
        auto* message = new QLabel(request.message, &dialog);
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        // rowCount() is the first free row: with rows 0 to 3 the label goes into row 4, across all
        // columns.
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
}

}  // namespace

std::vector<std::filesystem::path> DialogFilePanel::chooseItems(QWidget* parent, const Request& request) {
    QFileDialog dialog(parent);
    prepare(dialog, request);
    dialog.setFileMode(QFileDialog::ExistingFiles);
    std::vector<std::filesystem::path> chosen;
    if (dialog.exec() != QDialog::Accepted) return chosen;
    for (const auto& file : dialog.selectedFiles()) chosen.emplace_back(file.toStdString());
    return chosen;
}

std::optional<std::filesystem::path> DialogFilePanel::chooseFolder(QWidget* parent, const Request& request) {
    QFileDialog dialog(parent);
    prepare(dialog, request);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // The selection is checked too, because front() needs at least one entry.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
    return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace tomery::app
