#pragma once
// The preview program's window: one book's preview page, titled with the preview's title, its content 720 × 460;
// Escape and Ctrl+W close it.
#include "TomeryQuickLook/BookPreview.hpp"

#include <QWidget>

namespace tomery::quicklook {

class PreviewPageView;

class PreviewWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int contentWidth = 720;
    static constexpr int contentHeight = 460;

    explicit PreviewWindow(const BookPreview& preview, QWidget* parent = nullptr);

    PreviewPageView* view() const { return view_; }

private:
    PreviewPageView* view_ = nullptr;
};

}  // namespace tomery::quicklook
