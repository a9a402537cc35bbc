#pragma once
// The book's table of contents for a sidebar, and the book's title over its chapter for a toolbar. Both follow the
// session's fields and show book text as plain text only.
//
// In the contents the highlighted row is the first entry whose href is the session's chapter href, letter for
// letter (none when no entry has it); choosing a row sends the page there once and leaves the highlight where it
// is until the page reports the new place. "This book has no table of contents." shows only while reading a book
// that has none. GUI thread only.
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QListWidget;

namespace tomery::app {

class ElidedLabel;

class ReaderContents : public QWidget {
    Q_OBJECT
public:
    explicit ReaderContents(std::shared_ptr<ReaderSession> session, QWidget* parent = nullptr);

    QListWidget* list() const { return list_; }
    QLabel* emptyText() const { return empty_; }
    // The row of the highlighted entry; none: -1.
    int highlighted() const;

private:
    void fill();
    void follow();

    std::shared_ptr<ReaderSession> session_;
    QListWidget* list_;
    QLabel* empty_;
    bool following_ = false;
};

class ReaderTitle : public QWidget {
    Q_OBJECT
public:
    // `onDoubleClick` none: a double click does nothing and there is no help text.
    ReaderTitle(std::shared_ptr<ReaderSession> session, std::function<void()> onDoubleClick, QWidget* parent = nullptr);

    QLabel* title() const;
    QLabel* chapter() const;

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void follow();

    std::shared_ptr<ReaderSession> session_;
    std::function<void()> onDoubleClick_;
    ElidedLabel* title_;
    ElidedLabel* chapter_;
};

}  // namespace tomery::app
