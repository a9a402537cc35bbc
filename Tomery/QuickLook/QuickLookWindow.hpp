#pragma once
// The Quick Look panel: a window of its own, made once and reused, that previews one file at a time of the
// controller's items. EPUBs are shown as the book preview page (the one tomery-preview shows), PDFs by QtPdf, and
// any other book, or an EPUB that can't be read, as a page of its details read by the metadata readers and shown as
// plain text. Nothing remote is loaded and no script runs. Keys go to the controller first (closing, arrows back to
// the list); left and right then page through the items.
#include <QWidget>

#include <filesystem>
#include <optional>

class QLabel;
class QPdfDocument;
class QPdfView;
class QStackedWidget;

namespace tomery::quicklook {
class PreviewPageView;
}

namespace tomery::app {

class QuickLookPanel;

class QuickLookWindow : public QWidget {
    Q_OBJECT
public:
    explicit QuickLookWindow(QuickLookPanel& controller);

    // Takes the controller's items again.
    void reloadData();
    // Shows the item at the index; none shows an empty panel.
    void setCurrentIndex(std::optional<std::size_t> index);
    std::optional<std::size_t> currentIndex() const { return current_; }
    // The file shown, if any.
    std::optional<std::filesystem::path> shownFile() const { return shown_; }
    // The page of a book that is neither a PDF nor a readable EPUB: its texts, for tests.
    QStringList pageTexts() const;
    // The EPUB preview page's view, none before the first EPUB.
    quicklook::PreviewPageView* previewPage() const { return preview_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    void showFile(const std::filesystem::path& file);
    void showPage(const std::filesystem::path& file);

    QuickLookPanel& controller_;
    QStackedWidget* stack_ = nullptr;
    QWidget* empty_ = nullptr;
    QPdfDocument* pdf_ = nullptr;
    QPdfView* pdfView_ = nullptr;
    QWidget* page_ = nullptr;
    QLabel* cover_ = nullptr;
    QWidget* details_ = nullptr;
    quicklook::PreviewPageView* preview_ = nullptr;
    std::optional<std::size_t> current_;
    std::optional<std::filesystem::path> shown_;
};

}  // namespace tomery::app
