/*
 * Shows the controller's current item on one page of a stacked widget. reloadData and the arrow
 * keys both end in setCurrentIndex, which asks the controller for the file and hands a changed one
 * to showFile. That tries QtPdf for a .pdf, showPage tries the preview for an .epub, and whatever
 * fails there falls back to the details page. current_ and shown_ are set together and cleared
 * together, so an empty panel has neither.
 */
#include "Tomery/QuickLook/QuickLookWindow.hpp"

#include "Tomery/QuickLook/QuickLookPanel.hpp"

#include "Metadata/EPUBFile.hpp"
#include "Metadata/MOBIFile.hpp"
#include "Metadata/PDFFile.hpp"
#include "TomeryQuickLook/BookPreview.hpp"
#include "TomeryQuickLook/PreviewPageView.hpp"

#include <QFileInfo>
#include <QKeyEvent>
#include <QLabel>
#include <QLocale>
#include <QPdfDocument>
#include <QPdfView>
#include <QScrollArea>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <cctype>

namespace tomery::app {

namespace {

std::string lowerExtension(const std::filesystem::path& file) {
    std::string extension = file.extension().string();
    // tolower needs a value in the range of unsigned char, so bytes above 127 are taken as
    // unsigned first.
    std::ranges::transform(extension, extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension;
}

std::optional<metadata::BookMetadata> readDetails(const std::filesystem::path& file, const std::string& extension) {
    if (extension == ".epub") {
        auto read = metadata::EPUBFile::readMetadata(file);
        if (read) return std::move(*read);
        return std::nullopt;
    }
    if (extension == ".mobi" || extension == ".azw" || extension == ".azw3")
        return metadata::MOBIFile::readMetadata(file);
    if (extension == ".pdf") return metadata::PDFFile::readMetadata(file);
    return std::nullopt;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // Titles and summaries come from the book file, so markup in them is shown as written and not
    // interpreted.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setText(text);
    return label;
}

}  // namespace

QuickLookWindow::QuickLookWindow(QuickLookPanel& controller) : QWidget(nullptr, Qt::Window), controller_(controller) {
    setWindowTitle(QStringLiteral("Quick Look"));
    setAccessibleName(QStringLiteral("Quick Look"));
    resize(720, 900);

    stack_ = new QStackedWidget(this);
    empty_ = new QWidget(stack_);
    pdf_ = new QPdfDocument(this);
    pdfView_ = new QPdfView(stack_);
    pdfView_->setDocument(pdf_);
    pdfView_->setPageMode(QPdfView::PageMode::MultiPage);
    pdfView_->setZoomMode(QPdfView::ZoomMode::FitToWidth);

    auto* scroll = new QScrollArea(stack_);
    scroll->setWidgetResizable(true);
    page_ = new QWidget(scroll);
    auto* pageLayout = new QVBoxLayout(page_);
    cover_ = new QLabel(page_);
    cover_->setAlignment(Qt::AlignHCenter);
    cover_->setTextFormat(Qt::PlainText);
    details_ = new QWidget(page_);
    new QVBoxLayout(details_);
    pageLayout->addWidget(cover_);
    pageLayout->addWidget(details_);
    pageLayout->addStretch();
    scroll->setWidget(page_);

    // The order matters: showPage finds the scroll area as widget 2. The EPUB view is added later
    // and lands behind it, at 3.
    stack_->addWidget(empty_);
    stack_->addWidget(pdfView_);
    stack_->addWidget(scroll);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(stack_);
}

void QuickLookWindow::reloadData() {
    // An index past the new end is dropped, which empties the panel: index 4 with 3 items left
    // becomes none.
    if (current_ && *current_ >= controller_.itemCount()) current_.reset();
    setCurrentIndex(current_);
}

void QuickLookWindow::setCurrentIndex(std::optional<std::size_t> index) {
    const auto file = index ? controller_.item(*index) : std::nullopt;
    if (!file) {
        current_.reset();
        shown_.reset();
        pdf_->close();
        stack_->setCurrentWidget(empty_);
        return;
    }
    current_ = index;
    // A file already shown is not loaded again, so a reload leaves its page as it is.
    if (shown_ != *file) showFile(*file);
}

void QuickLookWindow::showFile(const std::filesystem::path& file) {
    shown_ = file;
    const QString name = QString::fromStdString(file.filename().string());
    setWindowTitle(name);
    pdf_->close();
    // A PDF that QtPdf can't load goes on to the details page.
    if (lowerExtension(file) == ".pdf" && pdf_->load(QString::fromStdString(file.string())) == QPdfDocument::Error::None) {
        stack_->setCurrentWidget(pdfView_);
        return;
    }
    showPage(file);
}

void QuickLookWindow::showPage(const std::filesystem::path& file) {
    const std::string extension = lowerExtension(file);
    if (extension == ".epub") {
        if (const auto preview = quicklook::BookPreview::read(file)) {
            if (!preview_) {
                preview_ = new quicklook::PreviewPageView(stack_);
                stack_->addWidget(preview_);
            }
            preview_->showPreview(*preview);
            stack_->setCurrentWidget(preview_);
            return;
        }
    }
    const auto details = readDetails(file, extension);

    cover_->clear();
    if (extension == ".epub") {
        if (auto bytes = metadata::EPUBFile::readCover(file); bytes && *bytes) {
            QImage image;
            // The cover is scaled to fit 320 × 480 with its proportions kept, up as well as down:
            // 1000 × 1200 becomes 320 × 384, and 100 × 100 becomes 320 × 320.
            if (image.loadFromData(reinterpret_cast<const uchar*>((*bytes)->data()), static_cast<int>((*bytes)->size())))
                cover_->setPixmap(QPixmap::fromImage(image.scaled(320, 480, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
        }
    }

    auto* layout = details_->layout();
    // takeAt hands over the layout item but doesn't delete its widget, so both are deleted here;
    // otherwise the previous book's labels would stay in details_ and turn up in pageTexts.
    while (auto* item = layout->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Missing or empty fields get no label, so they leave no blank rows.
    const auto add = [&](const QString& text) {
        if (!text.isEmpty()) layout->addWidget(plainLabel(text, details_));
    };
    const auto text = [](const std::optional<std::string>& value) {
        return value ? QString::fromStdString(*value) : QString();
    };
    if (details) {
        add(text(details->title));
        QStringList authors;
        for (const auto& author : details->authors) authors << QString::fromStdString(author.name);
        add(authors.join(QStringLiteral(" & ")));
        if (details->seriesName) {
            QString series = text(details->seriesName);
            if (details->seriesIndex) series += QStringLiteral(" ") + QLocale().toString(*details->seriesIndex);
            add(series);
        }
        add(text(details->publisher));
        add(text(details->published));
        add(text(details->language));
        add(text(details->summary));
    }
    // The file name doesn't depend on the details, so a file without readable metadata still gets
    // a page with some text.
    add(QString::fromStdString(file.filename().string()));
    // With an error code file_size doesn't throw; a file that is gone just gets no size line.
    std::error_code error;
    if (const auto size = std::filesystem::file_size(file, error); !error)
        add(QLocale().formattedDataSize(static_cast<qint64>(size)));
    stack_->setCurrentWidget(stack_->widget(2));
}

QStringList QuickLookWindow::pageTexts() const {
    QStringList texts;
    // The cover label is a child of page_ and not of details_, so it isn't among these.
    for (auto* label : details_->findChildren<QLabel*>()) texts << label->text();
    return texts;
}

void QuickLookWindow::keyPressEvent(QKeyEvent* event) {
    if (controller_.handleKey(*event)) return;
    // Only these four modifiers count, so keypad arrows, which carry KeypadModifier, are still
    // plain.
    const bool plain = (event->modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) == 0;
    if (plain && current_ && (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)) {
        const std::size_t count = controller_.itemCount();
        // At either end the key is used up without effect: with 3 items, Right on index 2 stays
        // there.
        if (event->key() == Qt::Key_Right && *current_ + 1 < count) setCurrentIndex(*current_ + 1);
        if (event->key() == Qt::Key_Left && *current_ > 0) setCurrentIndex(*current_ - 1);
        return;
    }
    if (event->key() == Qt::Key_Escape) {
        controller_.close();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tomery::app
