/*
 * Builds the form for the library's folder, the naming of files in it and the upkeep of book
 * files, and keeps it in step with the settings model. Control runs in a loop: a click writes
 * through a binding, the model emits changed, and refresh() reloads each control from the
 * bindings, so no widget holds state of its own. Location, pattern, plain letters and length limit
 * go through staged bindings, the two upkeep switches through direct ones. A picked folder must
 * first pass locationRefusal() and the key's own rule. The footer's example path is worked out
 * from the staged values, so it previews a layout before books are moved.
 */
#include "FilesPane.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Settings/UserFolders.hpp"
#include "LibraryFS/Files/FolderStructure.hpp"

#include <QFileDialog>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <algorithm>
#include <filesystem>

namespace tomery::app {

using catalog::SettingKeys;
using libraryfs::FolderStructure;

namespace {

// The book the example path is worked out for.
metadata::BookMetadata sampleBook() {
    metadata::BookMetadata book;
    book.title = "The Salt Lantern";
    // The curly apostrophe here and the en dash in the series name lie outside ASCII, the kind of
    // character the plain letters switch is about.
    book.authors = {metadata::BookAuthor("Ansel D\u2019Varrick")};
    book.seriesName = "Harrow\u2013Delane";
    book.seriesIndex = 1;
    book.published = "1969-01-01";
    book.language = "en";
    return book;
}

// Zero is the stored value for no shortening, so it gets words instead of a number; 120 would read
// "120 characters".
QString limitTitle(std::int64_t limit) {
    return limit == 0 ? QString("No limit") : QString("%1 characters").arg(limit);
}

// Brings a path to one spelling, so that two paths can be compared part by part. "/a/./b/"
// normalizes to "/a/b/", whose file name is empty because of the last slash; taking the parent
// gives "/a/b". The root has no relative part and stays "/". Works on the text alone and doesn't
// look at the disk.
std::filesystem::path withoutDots(const std::filesystem::path& path) {
    auto normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

}  // namespace

// The bindings are made before any widget, since the pattern field takes its binding on creation
// and refresh() reads them all. The model is a child of the pane, so Qt deletes it with the pane.
FilesPane::FilesPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), library_(new LibrarySettingsModel(std::move(context), this)) {
    locationBinding_ = library_->stagedStringBinding(SettingKeys::libraryLocation());
    patternBinding_ = library_->stagedStringBinding(SettingKeys::folderStructure());
    lettersBinding_ = library_->stagedBoolBinding(SettingKeys::asciiFileNames());
    limitBinding_ = library_->stagedIntBinding(SettingKeys::fileNameLimit());
    keepBinding_ = library_->boolBinding(SettingKeys::keepFilesUpdated());
    coversBinding_ = library_->boolBinding(SettingKeys::writeCovers());

    librarySection_ = addSection("Library");
    auto* place = new QWidget(librarySection_);
    auto* placeRow = new QHBoxLayout(place);
    placeRow->setContentsMargins(0, 0, 0, 0);
    location_ = new QLabel(place);
    // Plain text keeps a folder name with "<" or "&" in it from being read as markup.
    location_->setTextFormat(Qt::PlainText);
    // Ignoring the width hint lets the label shrink, so a long path can't force the window wider.
    location_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    placeRow->addWidget(location_, 1);
    auto* choose = new QPushButton("Choose…", place);
    connect(choose, &QPushButton::clicked, this, &FilesPane::chooseLocation);
    placeRow->addWidget(choose);
    librarySection_->addRow("Location", place);
    refusal_ = new QLabel(librarySection_);
    refusal_->setTextFormat(Qt::PlainText);
    refusal_->setWordWrap(true);
    QPalette warning = refusal_->palette();
    warning.setColor(QPalette::WindowText, QColor(0xc0, 0x39, 0x2b));
    refusal_->setPalette(warning);
    librarySection_->addRow(refusal_);
    // The row takes no space until chooseFolder() has a reason to show.
    librarySection_->setRowVisible(refusal_, false);

    structure_ = new QComboBox(librarySection_);
    librarySection_->addRow("Folder structure", structure_);
    // activated fires for the user's choice only, not for setCurrentIndex(), so refresh() can't
    // write a pattern back through here. "Custom" stands for the pattern already stored and has
    // nothing to write.
    connect(structure_, &QComboBox::activated, this, [this](int index) {
        const auto pattern = structure_->itemData(index).toString().toStdString();
        if (structure_->itemText(index) == "Custom") return;
        patternBinding_.set(pattern);
    });
    pattern_ = new SettingTextField("Pattern", patternBinding_, librarySection_);
    auto mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    pattern_->setFont(mono);
    WalkTargets::label(pattern_, "Pattern");
    librarySection_->addRow("Pattern", pattern_);

    moveRow_ = new QWidget(librarySection_);
    auto* moveLine = new QHBoxLayout(moveRow_);
    moveLine->setContentsMargins(0, 0, 0, 0);
    moveLine->addStretch(1);
    moveBooks_ = new QPushButton("Move Books", moveRow_);
    WalkTargets::label(moveBooks_, "Move Books");
    connect(moveBooks_, &QPushButton::clicked, library_, &LibrarySettingsModel::moveBooks);
    moveLine->addWidget(moveBooks_);
    librarySection_->addRow(moveRow_);
    librarySection_->setFooter({});

    auto* names = addSection("File Names");
    plainLetters_ = new QCheckBox("Use only plain letters and digits", names);
    WalkTargets::label(plainLetters_, "Use only plain letters");
    connect(plainLetters_, &QCheckBox::clicked, this, [this](bool on) { lettersBinding_.set(on); });
    auto* letters = new QWidget(names);
    auto* lettersColumn = new QVBoxLayout(letters);
    lettersColumn->setContentsMargins(0, 0, 0, 0);
    lettersColumn->addWidget(plainLetters_);
    lettersColumn->addWidget(new SettingsFooter("Replaces accents and symbols, for FAT drives and older readers.", letters));
    names->addRow(letters);
    limit_ = new QComboBox(names);
    // The limit travels as item data in qlonglong form; refresh() searches with the same type, so
    // both places must change together.
    for (auto choice : catalog::LibrarySettings::fileNameLimitChoices)
        limit_->addItem(limitTitle(choice), QVariant::fromValue<qlonglong>(choice));
    connect(limit_, &QComboBox::activated, this,
            [this](int index) { limitBinding_.set(limit_->itemData(index).toLongLong()); });
    names->addRow("Shorten names longer than", limit_);

    auto* files = addSection("Book Files");
    keepUpdated_ = new QCheckBox("Keep book files updated with catalog changes", files);
    WalkTargets::label(keepUpdated_, "Keep book files updated");
    connect(keepUpdated_, &QCheckBox::clicked, this, [this](bool on) { keepBinding_.set(on); });
    files->addRow(keepUpdated_);
    writeCovers_ = new QCheckBox("Write covers into book files", files);
    writeCovers_->setAccessibleName("Write covers into book files");
    connect(writeCovers_, &QCheckBox::clicked, this, [this](bool on) { coversBinding_.set(on); });
    files->addRow(writeCovers_);
    files->setFooter("Writes edits into EPUB files in the background, and a Calibre library's cover into each EPUB it "
                     "imports. Other formats keep their changes in Tomery only.");

    // The first refresh() comes last because it touches every control built above; from then on
    // the model's signal drives it.
    connect(library_, &LibrarySettingsModel::changed, this, &FilesPane::refresh);
    refresh();
}

// The folder dialog has no parent, so nothing else removes it when the pane goes first. If it was
// closed earlier, the QPointer has already turned null.
FilesPane::~FilesPane() {
    if (dialog_) dialog_->deleteLater();
}

void FilesPane::refresh() {
    const auto snapshot = library_->snapshot();
    const auto location = QString::fromStdString(locationBinding_.get());
    // Shortens the path in the middle, so both its start and the folder's own name stay readable.
    // At least 320 pixels are assumed: a label 100 wide gets text cut for 320, one 500 wide gets
    // text cut for 500. The tooltip and the accessible name carry the full path.
    location_->setText(location_->fontMetrics().elidedText(location, Qt::ElideMiddle,
                                                           std::max(location_->width(), 320)));
    location_->setToolTip(location);
    location_->setAccessibleName(location);

    const auto pattern = patternBinding_.get();
    {
        // clear() and the first addItem() move the current index, so signals stay blocked until
        // the right entry is selected.
        const QSignalBlocker quiet(structure_);
        structure_->clear();
        int selected = -1;
        for (const auto& preset : FolderStructure::presets) {
            structure_->addItem(QString::fromUtf8(preset.label.data(), static_cast<int>(preset.label.size())),
                                QString::fromUtf8(preset.pattern.data(), static_cast<int>(preset.pattern.size())));
            // The first preset with exactly the stored pattern wins; later equal ones are passed
            // over.
            if (selected < 0 && preset.pattern == pattern) selected = structure_->count() - 1;
        }
        // A pattern that matches no preset gets an extra entry at the end. With four presets, for
        // example, "Custom" lands at index 4. It is gone again on the next rebuild once a preset
        // matches.
        if (selected < 0) {
            structure_->addItem("Custom", QString::fromStdString(pattern));
            selected = structure_->count() - 1;
        }
        structure_->setCurrentIndex(selected);
    }
    pattern_->refresh();
    // The button shows while edits are staged and also while a move is still waiting, even if
    // nothing is staged.
    librarySection_->setRowVisible(moveRow_, snapshot.hasPendingChanges() || library_->moveWaiting());
    librarySection_->setFooter(footerText());

    {
        const QSignalBlocker quiet(plainLetters_);
        plainLetters_->setChecked(lettersBinding_.get());
    }
    {
        const QSignalBlocker quiet(limit_);
        // findData() gives -1 for a limit that isn't among the choices, which leaves the box with
        // no selection.
        limit_->setCurrentIndex(limit_->findData(QVariant::fromValue<qlonglong>(limitBinding_.get())));
    }
    {
        const QSignalBlocker quiet(keepUpdated_);
        keepUpdated_->setChecked(keepBinding_.get());
    }
    {
        const QSignalBlocker quiet(writeCovers_);
        writeCovers_->setChecked(coversBinding_.get());
    }
    // Covers can be switched only while files are kept updated. The tick itself stays as stored,
    // so it shows again unchanged when the first switch comes back on.
    writeCovers_->setEnabled(snapshot.value(SettingKeys::keepFilesUpdated()));
}

void FilesPane::chooseLocation() {
    // One dialog at a time: a second click brings the open one to the front. With WA_DeleteOnClose
    // the closed dialog is deleted and the QPointer clears, so the next click makes a new one.
    if (dialog_) {
        dialog_->raise();
        dialog_->activateWindow();
        return;
    }
    // Not attached to the settings window, and not modal.
    dialog_ = new QFileDialog(nullptr, "Choose");
    dialog_->setAttribute(Qt::WA_DeleteOnClose);
    dialog_->setFileMode(QFileDialog::Directory);
    dialog_->setOption(QFileDialog::ShowDirsOnly);
    dialog_->setAcceptMode(QFileDialog::AcceptOpen);
    dialog_->setLabelText(QFileDialog::Accept, "Choose");
    dialog_->setWindowModality(Qt::NonModal);
    connect(dialog_, &QFileDialog::fileSelected, this, [this](const QString& path) {
        if (!path.isEmpty()) chooseFolder(path);
    });
    dialog_->show();
}

// Checks in order: full path, then root, then data folder. The root test needs the normalized
// form, as "/books/.." is the root too.
std::optional<QString> FilesPane::locationRefusal(const std::string& text) {
    const std::filesystem::path path(text);
    if (text.empty() || !path.is_absolute()) return QString("The library folder needs a full path.");
    const auto normal = withoutDots(path);
    if (!normal.has_relative_path()) return QString("The library can't be the root folder.");
    const auto data = withoutDots(catalog::UserFolders::dataDirectory());
    // Compares whole path parts, so with data folder "/u/Tomery" the path "/u/Tomery/books" is
    // refused and "/u/TomeryBooks" is not. The data folder itself is refused as well, since all
    // its parts match.
    if (std::mismatch(data.begin(), data.end(), normal.begin(), normal.end()).first == data.end())
        return QString("The library can't be inside Tomery's data folder (%1).").arg(QString::fromStdString(data.string()));
    return std::nullopt;
}

void FilesPane::chooseFolder(const QString& path) {
    const auto text = path.toStdString();
    auto refused = locationRefusal(text);
    // The key's own rule decides; the text above only says why.
    if (!refused && !SettingKeys::libraryLocation().isAccepted(text))
        refused = QString("Tomery can't keep the library in this folder.");
    if (refused) {
        refusal_->setText(*refused);
        librarySection_->setRowVisible(refusal_, true);
        return;
    }
    // An earlier refusal is hidden before the new folder is staged; a refused folder returns above
    // and leaves the staged location as it was.
    librarySection_->setRowVisible(refusal_, false);
    locationBinding_.set(text);
}

// Joins the tokens as "{a} {b}", then adds the example. It reads the bindings afresh, so refresh()
// must call it after each change to pattern, letters or limit.
QString FilesPane::footerText() const {
    std::string text = "Use ";
    for (std::size_t i = 0; i < FolderStructure::tokens.size(); ++i) {
        if (i > 0) text += ' ';
        text += "{" + std::string(FolderStructure::tokens[i]) + "}";
    }
    text += ", with / between folders. Example: ";
    text += example(patternBinding_.get(), lettersBinding_.get(), limitBinding_.get());
    return QString::fromStdString(text);
}

// Each folder name is followed by "/", then come the file title and the extension: folders A and B
// with title C give "A/B/C.epub". With no folders the result is just "C.epub".
std::string FilesPane::example(const std::string& pattern, bool plainLetters, std::int64_t limit) {
    const FolderStructure structure(pattern, plainLetters, limit);
    const auto book = sampleBook();
    std::string path;
    for (const auto& name : structure.folderNames(book)) path += name + "/";
    return path + structure.fileTitle(book) + ".epub";
}

}  // namespace tomery::app
