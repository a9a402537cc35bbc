/*
 * Runs a Qt file dialog for files and folders together, or for one folder, and hands the choice to
 * a callback. Both entry points build their dialog through one helper, then set the file mode,
 * connect the finished signal and open it without blocking. The callback's paths are read from the
 * dialog while it still exists; it deletes itself on closing.
 */
#include "Tomery/Common/FilePanel.hpp"

#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QLabel>

namespace tomery::app {

namespace {

// Qt's dialog accepts only files in ExistingFiles mode and walks into a chosen folder. Here the accept button takes
// files and folders alike; a double click still walks into a folder.
class ItemsDialog final : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override {
        const auto files = selectedFiles();
        // With nothing selected the dialog stays open and no answer is sent.
        if (files.isEmpty()) return;
        for (const auto& file : files)
            if (!QFileInfo::exists(file)) return QFileDialog::accept();  // Qt's own warning for a missing name
        // Going past QFileDialog::accept() closes the dialog even on a folder; finished then
        // carries Accepted.
        QDialog::accept();
    }
};

QFileDialog* prepare(QFileDialog* dialog, const FilePanel::Request& request) {
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // Comes before the other settings, as Qt asks; a native dialog would have no widget layout for
    // the message below.
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setWindowTitle(request.title);
    dialog->setLabelText(QFileDialog::Accept, request.prompt);
    dialog->setDirectory(request.directory.isEmpty() ? QDir::home() : QDir(request.directory));
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout()); grid && !request.message.isEmpty()) {
        auto* message = new QLabel(request.message, dialog);
        message->setTextFormat(Qt::PlainText);
        message->setWordWrap(true);
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    return dialog;
}

std::vector<std::filesystem::path> paths(const QStringList& files) {
    std::vector<std::filesystem::path> chosen;
    for (const auto& file : files) chosen.emplace_back(file.toStdString());
    return chosen;
}

}  // namespace

void DialogFilePanel::chooseItems(QWidget* parent, const Request& request, Items chosen) {
    auto* dialog = prepare(new ItemsDialog(parent), request);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        // Cancelling gives an empty vector. The callback is invoked unchecked, so it must hold a
        // function.
        chosen(result == QDialog::Accepted ? paths(dialog->selectedFiles()) : std::vector<std::filesystem::path>{});
    });
    dialog->open();
}

void DialogFilePanel::chooseFolder(QWidget* parent, const Request& request, Folder chosen) {
    auto* dialog = prepare(new QFileDialog(parent), request);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, chosen = std::move(chosen)](int result) {
        const auto files = dialog->selectedFiles();
        // Cancelling and an empty selection both answer nullopt, so front() below has an element.
        if (result != QDialog::Accepted || files.isEmpty()) return chosen(std::nullopt);
        chosen(std::filesystem::path(files.front().toStdString()));
    });
    dialog->open();
}

}  // namespace tomery::app
