#pragma once
// A message standing for content that isn't there: a symbol, a title and a description, centred. Texts are plain
// text. GUI thread only.
#include <QWidget>

class QLabel;

namespace tomery::app {

class EmptyStateView : public QWidget {
    Q_OBJECT
public:
    struct Content {
        QString title;
        QString symbol;  // none: no symbol
        QString description;
        bool operator==(const Content&) const = default;
    };

    explicit EmptyStateView(QWidget* parent = nullptr);

    void setContent(const Content& content);
    const Content& content() const { return content_; }

private:
    Content content_;
    QLabel* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* description_ = nullptr;
};

}  // namespace tomery::app
