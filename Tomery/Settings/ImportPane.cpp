/*
 * Builds the form for what happens when books are added, and ties each control to a library
 * setting. A click writes through a binding of the model; the model's changed signal then runs
 * refresh(), which sets the controls from one snapshot. The watched folder takes another path: the
 * file panel returns a folder, and the engine's watcher stores it, on the worker queue if there is
 * one. The label isn't set there, but follows when the model reports the change.
 */
#include "ImportPane.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Import/FolderWatcher.hpp"

#include <QDir>
#include <QHBoxLayout>

namespace tomery::app {

using catalog::SettingKeys;

// Both early checks matter. With an empty home, "/books" would start with "/" and turn into
// "~/books"; with home "/", the root itself would turn into "~".
QString ImportPane::abbreviatedPath(const QString& path, const QString& home) {
    if (home.isEmpty() || home == "/") return path;
    if (path == home) return "~";
    // The added slash keeps a neighbour apart: with home "/home/me", the path "/home/me/books"
    // loses its first 8 characters and becomes "~/books", while "/home/menu" stays whole.
    if (path.startsWith(home + "/")) return "~" + path.mid(home.size());
    return path;
}

// context_ is declared before library_ and so is filled first; the model must get the member,
// because the parameter has been moved from by then.
ImportPane::ImportPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), library_(new LibrarySettingsModel(context_, this)) {
    auto* duplicates = addSection("Duplicates");
    duplicates_ = new QComboBox(duplicates);
    // The policy is kept as item data, so entries can be reordered or reworded without changing
    // what gets stored.
    duplicates_->addItem("Add any new formats, skip the rest", static_cast<int>(catalog::DuplicatePolicy::attach));
    duplicates_->addItem("Skip it entirely", static_cast<int>(catalog::DuplicatePolicy::skip));
    WalkTargets::label(duplicates_, "When you already have a book");
    // activated comes from the user only, so an index set in refresh() is not written back.
    connect(duplicates_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::duplicatePolicy())
            .set(static_cast<catalog::DuplicatePolicy>(duplicates_->itemData(index).toInt()));
    });
    duplicates->addRow("When you already have a book", duplicates_);
    matchByTitle_ = duplicates->addToggle("Match by title and author, not only identical files",
                                          "Same title, first author and language counts as the same book.");
    WalkTargets::label(matchByTitle_, "Match by title and author");
    connect(matchByTitle_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::matchByTitle()).set(on); });
    history_ = new QPushButton("Import History…", duplicates);
    connect(history_, &QPushButton::clicked, this, [this] { context_.openWindow(Scene::importHistory); });
    duplicates->addRow("Skipped books", "Listed in Import History, where Import Anyway adds them.", history_);

    auto* watched = addSection("Watched Folder");
    watch_ = watched->addToggle("Add books from a folder automatically", {});
    WalkTargets::label(watch_, "Add books from a folder automatically");
    connect(watch_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::watchFolderEnabled()).set(on); });
    folderRow_ = new QWidget(watched);
    auto* folderLine = new QHBoxLayout(folderRow_);
    folderLine->setContentsMargins(0, 0, 0, 0);
    folderPath_ = new MiddleElidedLabel(folderRow_);
    folderLine->addWidget(folderPath_, 1);
    choose_ = new QPushButton("Choose…", folderRow_);
    connect(choose_, &QPushButton::clicked, this, &ImportPane::chooseWatchedFolder);
    folderLine->addWidget(choose_);
    watched->addRow("Folder", folderRow_);
    watched->setFooter("Books saved into this folder are added as they arrive, with the same duplicate checks and one "
                       "quiet note in the activity bar.");

    auto* after = addSection("After Adding");
    mainFormat_ = new QComboBox(after);
    mainFormat_->addItem("EPUB, then AZW3, MOBI, PDF", static_cast<int>(catalog::MainFormatOrder::epubFirst));
    mainFormat_->addItem("AZW3 first", static_cast<int>(catalog::MainFormatOrder::azw3First));
    mainFormat_->addItem("Keep the first one added", static_cast<int>(catalog::MainFormatOrder::firstAdded));
    WalkTargets::label(mainFormat_, "Main format when a book has several");
    connect(mainFormat_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::mainFormatOrder())
            .set(static_cast<catalog::MainFormatOrder>(mainFormat_->itemData(index).toInt()));
    });
    after->addRow("Main format when a book has several", mainFormat_);
    trash_ = after->addToggle("Move added originals to the Trash",
                              "Only files Tomery copied into the library. Skipped and failed files are never touched.");
    WalkTargets::label(trash_, "Move added originals to the Trash");
    connect(trash_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::trashOriginals()).set(on); });
    fix_ = after->addToggle("Fix poor details with AI",
                            "For new books whose title or author came from the file name. Uses the Metadata settings.");
    WalkTargets::label(fix_, "Fix poor details with AI");
    connect(fix_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::fixOnImport()).set(on); });

    // Connected and run once all controls exist, since refresh() uses every one it sets without a
    // null check.
    connect(library_, &LibrarySettingsModel::changed, this, &ImportPane::refresh);
    refresh();
}

void ImportPane::refresh() {
    const auto snapshot = library_->snapshot();
    {
        const QSignalBlocker quiet(duplicates_);
        // Looks the entry up by its stored number, cast the same way as when it was added. A value
        // with no entry gives -1 and an empty box.
        duplicates_->setCurrentIndex(
            duplicates_->findData(static_cast<int>(snapshot.value(SettingKeys::duplicatePolicy()))));
    }
    {
        const QSignalBlocker quiet(mainFormat_);
        mainFormat_->setCurrentIndex(
            mainFormat_->findData(static_cast<int>(snapshot.value(SettingKeys::mainFormatOrder()))));
    }
    // The braced list needs one type for all its pairs, so a switch added here must be a QCheckBox
    // with the same kind of key as the others.
    for (const auto& [box, key] : {std::pair{matchByTitle_, SettingKeys::matchByTitle()},
                                   std::pair{watch_, SettingKeys::watchFolderEnabled()},
                                   std::pair{trash_, SettingKeys::trashOriginals()},
                                   std::pair{fix_, SettingKeys::fixOnImport()}}) {
        const QSignalBlocker quiet(box);
        box->setChecked(snapshot.value(key));
    }
    // Disabling the row also disables the "Choose…" button inside it, so a folder can be picked
    // there only while watching is on. The path remains visible in the placeholder colour.
    const bool watching = snapshot.value(SettingKeys::watchFolderEnabled());
    folderPath_->setFullText(
        abbreviatedPath(QString::fromStdString(snapshot.value(SettingKeys::watchFolder()).path), QDir::homePath()));
    folderRow_->setEnabled(watching);
    folderPath_->setForegroundRole(watching ? QPalette::WindowText : QPalette::PlaceholderText);
}

void ImportPane::chooseWatchedFolder() {
    // Without a file panel in the context there is nothing to ask with, and the call does nothing.
    if (!context_.panel) return;
    FilePanel::Request request{"Choose a Folder to Watch", "Choose", {},
                               QString::fromStdString(library_->snapshot().value(SettingKeys::watchFolder()).path)};
    // The callback captures the engine and the workers, not the pane, so it doesn't reach into the
    // pane's members when the answer arrives later.
    context_.panel->chooseFolder(
        this, request,
        [engine = context_.engine, workers = context_.workers](std::optional<std::filesystem::path> folder) {
            // No folder, no engine or no watcher each end it here, and the stored folder stays as
            // it was.
            if (!folder || !engine || !engine->watcher()) return;
            auto store = [watcher = engine->watcher(), folder = *folder] { watcher->setFolder(folder); };
            // The closure holds its own copy of the folder, as it may run after this callback has
            // returned. Without workers it runs at once on the calling thread.
            if (workers) workers->post(std::move(store));
            else store();
        });
}

}  // namespace tomery::app
