/*
 * Builds a top-level window filled edge to edge by one page view, connects the closing keys and
 * hands the preview to the view last.
 */
#include "TomeryQuickLook/PreviewWindow.hpp"

#include "TomeryQuickLook/PreviewPageView.hpp"

#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

namespace tomery::quicklook {

PreviewWindow::PreviewWindow(const BookPreview& preview, QWidget* parent) : QWidget(parent, Qt::Window) {
    setWindowTitle(QString::fromStdString(preview.title));
    view_ = new PreviewPageView(this);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    resize(contentWidth, contentHeight);
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence(Qt::CTRL | Qt::Key_W)}) {
        auto* shortcut = new QShortcut(keys, this);
        // Window-wide context lets the keys work while the focus is inside the page view, a child
        // of this window.
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, &QWidget::close);
    }
    view_->showPreview(preview);
}

}  // namespace tomery::quicklook
