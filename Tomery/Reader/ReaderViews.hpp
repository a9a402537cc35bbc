#pragma once
// What a library window shows of the book open in its reader: the table of contents in place of the sidebar, the
// reader over the book list, and the reader's title and appearance control on the toolbar. The window asks for
// new views each time a session opens and deletes them when it closes. `PlainReaderViews` stands in until the
// reader itself exists: the contents list is empty and the reader page is blank. GUI thread only.
#include "Tomery/ReaderSession/ReaderSession.hpp"

#include <QString>

class QWidget;

namespace tomery::app {

class ReaderViews {
public:
    virtual ~ReaderViews() = default;
    virtual QWidget* makeContents(ReaderSession& session, QWidget* parent) = 0;
    virtual QWidget* makeReader(ReaderSession& session, QWidget* parent) = 0;
    // The reader's title on the toolbar; a double click moves the book to a reader window of its own.
    virtual QWidget* makeTitle(ReaderSession& session, QWidget* parent) = 0;
    virtual QWidget* makeAppearanceButton(ReaderSession& session, QWidget* parent) = 0;
};

class PlainReaderViews final : public ReaderViews {
public:
    QWidget* makeContents(ReaderSession& session, QWidget* parent) override;
    QWidget* makeReader(ReaderSession& session, QWidget* parent) override;
    QWidget* makeTitle(ReaderSession& session, QWidget* parent) override;
    QWidget* makeAppearanceButton(ReaderSession& session, QWidget* parent) override;
};

}  // namespace tomery::app
