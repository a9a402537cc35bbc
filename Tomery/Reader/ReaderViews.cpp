#include "ReaderViews.hpp"

#include <QLabel>
#include <QListWidget>
#include <QWidget>

namespace tomery::app {

QWidget* PlainReaderViews::makeContents(ReaderSession&, QWidget* parent) { return new QListWidget(parent); }

QWidget* PlainReaderViews::makeReader(ReaderSession&, QWidget* parent) {
    auto* page = new QWidget(parent);
    page->setAutoFillBackground(true);
    return page;
}

QWidget* PlainReaderViews::makeTitle(ReaderSession&, QWidget* parent) { return new QLabel(parent); }

QWidget* PlainReaderViews::makeAppearanceButton(ReaderSession&, QWidget* parent) {
    auto* blank = new QWidget(parent);
    blank->setFixedSize(0, 0);
    return blank;
}

}  // namespace tomery::app
