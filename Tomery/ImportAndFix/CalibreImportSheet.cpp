/*
 * A window-modal dialog that sums up a Calibre library and starts its import when confirmed. The
 * title and counts are fixed at construction from the summary, while the destination and folder
 * arrangement come from the settings model through refresh, which runs once at the end of the
 * constructor and again whenever the model reports a change. Cancel rejects the dialog; Import
 * passes the work to the workers, if there are any, and accepts.
 */
#include "CalibreImportSheet.hpp"

#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Import/CalibreImporter.hpp"
#include "Metadata/TextTools.hpp"

#include <QFontDatabase>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::SettingKeys;

namespace {

QString number(std::int64_t count) { return QString::fromStdString(metadata::text::countText(count)); }

}  // namespace

// Only exactly 1 takes the singular, so an empty library reads "0 Books".
QString CalibreImportSheet::bookCount(std::int64_t count) {
    if (count == 1) return "1 Book";
    return number(count) + " Books";
}

// The model is built from the member settings_, as the parameter has been moved from by then;
// settings_ must therefore be declared before library_.
CalibreImportSheet::CalibreImportSheet(libraryfs::CalibreLibrary::Summary summary, SettingsContext settings,
                                       QWidget* parent)
    : QDialog(parent), summary_(std::move(summary)), settings_(std::move(settings)),
      library_(new LibrarySettingsModel(settings_, this)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle("Import Calibre Library");
    setFixedWidth(460);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    // The folder's own name, also for a root given with a trailing slash.
    auto root = summary_.root;
    // "/books/Calibre/" ends in an empty file name, so its parent path "/books/Calibre" is used
    // and the title shows "Calibre".
    if (!root.has_filename()) root = root.parent_path();
    title_ = plainLabel("Import “" + QString::fromStdString(root.filename().string()) + "”", this);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    column->addWidget(title_);
    column->addWidget(new SettingsFooter(
        "Tomery copies every book into its own library. Your Calibre folder is not changed.", this));

    auto* countsRow = new QHBoxLayout;
    countsRow->setSpacing(24);
    // The position in this array is also the index into counts_, so a new figure needs a slot
    // there too.
    const std::array<std::pair<std::int64_t, const char*>, 3> figures = {
        {{summary_.books, "books"}, {summary_.files, "book files"}, {summary_.covers, "covers"}}};
    for (std::size_t i = 0; i < figures.size(); ++i) {
        auto* figure = new QVBoxLayout;
        figure->setSpacing(0);
        counts_[i] = plainLabel(number(figures[i].first), this);
        QFont big = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        // Scales from the dialog's own font, so 12 pt gives figures of 18 pt.
        big.setPointSizeF(font().pointSizeF() * 1.5);
        big.setWeight(QFont::DemiBold);
        counts_[i]->setFont(big);
        figure->addWidget(counts_[i]);
        figure->addWidget(new SettingsFooter(figures[i].second, this));
        countsRow->addLayout(figure);
    }
    countsRow->addStretch(1);
    column->addLayout(countsRow);

    auto* rows = new QFormLayout;
    rows->setContentsMargins(0, 0, 0, 0);
    locationLabel_ = new MiddleElidedLabel(this);
    rows->addRow("Copy to", locationLabel_);
    arrangement_ = plainLabel({}, this);
    arrangement_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    rows->addRow("Arrange as", arrangement_);
    column->addLayout(rows);
    column->addWidget(new SettingsFooter("You can change these in Settings.", this));

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    // Qt makes push buttons in a dialog auto-default, and Cancel would then take over Return when
    // focused; with this off, Import stays the default button.
    cancel_->setAutoDefault(false);
    import_ = new QPushButton("Import " + bookCount(summary_.books), this);
    import_->setDefault(true);
    WalkTargets::label(cancel_, "Cancel");
    // This label stays the same whatever count the button's text shows, so a walk can find the
    // button without knowing the number of books.
    WalkTargets::label(import_, "Import Books");
    buttons->addWidget(cancel_);
    buttons->addWidget(import_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(import_, &QPushButton::clicked, this, &CalibreImportSheet::import);

    // refresh writes to both labels, so it may run only after they have been created above.
    connect(library_, &LibrarySettingsModel::changed, this, &CalibreImportSheet::refresh);
    refresh();
}

void CalibreImportSheet::refresh() {
    // Both values come from one snapshot, so the location and arrangement shown belong together.
    const auto snapshot = library_->snapshot();
    locationLabel_->setFullText(QString::fromStdString(snapshot.value(SettingKeys::libraryLocation())));
    arrangement_->setText(QString::fromStdString(snapshot.value(SettingKeys::folderStructure())));
}

void CalibreImportSheet::import() {
    if (const auto* engine = settings_.engine) {
        // Captures its own copy of the root and not the dialog, so the work can go on after the
        // dialog is gone. Posted to the workers, it lets accept() follow at once; without workers
        // it runs here, and the dialog closes only after the import returns.
        auto run = [calibre = engine->calibre(), root = summary_.root] {
            if (calibre) calibre->importLibrary(root);
        };
        if (settings_.workers) settings_.workers->post(std::move(run));
        else run();
    }
    accept();
}

}  // namespace tomery::app
