#pragma once
// The confirmation before a Calibre library is imported: the folder's name, how many books, book files and covers
// were found, where the books will be copied ("libraryLocation", elided in the middle) and how they will be
// arranged ("folderStructure"), both read from the observed settings. Import starts the Calibre importer off the
// GUI thread and closes the sheet at once; Cancel imports nothing. Escape cancels, Return imports. GUI thread only.
#include "Tomery/Common/MiddleElidedLabel.hpp"

#include "Tomery/Common/LibrarySettingsModel.hpp"

#include "LibraryFS/Import/CalibreLibrary.hpp"

#include <QDialog>
#include <QLabel>
#include <QPushButton>

#include <array>

namespace tomery::app {

class CalibreImportSheet : public QDialog {
    Q_OBJECT
public:
    CalibreImportSheet(libraryfs::CalibreLibrary::Summary summary, SettingsContext settings,
                       QWidget* parent = nullptr);

    // "1 Book", else the count in the locale's digits and " Books".
    static QString bookCount(std::int64_t count);

    // Starts the import (with an engine) and closes.
    void import();

    QLabel* title() const { return title_; }
    // The numbers over "books", "book files" and "covers".
    const std::array<QLabel*, 3>& counts() const { return counts_; }
    // The stored location, elided in the middle to the label's width.
    MiddleElidedLabel* location() const { return locationLabel_; }
    QLabel* arrangement() const { return arrangement_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* importButton() const { return import_; }

private:
    void refresh();

    libraryfs::CalibreLibrary::Summary summary_;
    SettingsContext settings_;
    LibrarySettingsModel* library_;
    QLabel* title_;
    std::array<QLabel*, 3> counts_{};
    MiddleElidedLabel* locationLabel_;
    QLabel* arrangement_;
    QPushButton* cancel_;
    QPushButton* import_;
};

}  // namespace tomery::app
