#pragma once
// A one-line plain-text label that shows its whole text when it fits and otherwise loses characters from the
// middle, which an ellipsis replaces; the whole text is its tool tip. GUI thread only.
#include <QLabel>

namespace tomery::app {

class MiddleElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit MiddleElidedLabel(QWidget* parent = nullptr);

    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }

    QSize minimumSizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();

    QString full_;
};

}  // namespace tomery::app
