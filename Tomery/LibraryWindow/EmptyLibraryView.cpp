/*
 * Stacks the message over a centred row of two buttons and passes each click to the callback given
 * for it; the view itself imports nothing.
 */
#include "EmptyLibraryView.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace tomery::app {

EmptyLibraryView::EmptyLibraryView(std::function<void()> importCalibre, std::function<void()> addBooks,
                                   QWidget* parent)
    : QWidget(parent) {
    setObjectName("emptyLibrary");
    auto* column = new QVBoxLayout(this);
    column->addStretch(1);
    auto* message = new EmptyStateView(this);
    message->setContent({title, "books.vertical", description});
    // Maximum keeps the message from growing past its size hint, so the stretches above and below
    // take the spare height and centre the group.
    message->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    column->addWidget(message);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    importCalibre_ = new QPushButton("Import Calibre Library…", this);
    importCalibre_->setDefault(true);
    addBooks_ = new QPushButton("Add Books…", this);
    for (auto* button : {importCalibre_, addBooks_}) {
        if (WalkTargets::isActive()) WalkTargets::label(button, button->text());
        else button->setAccessibleName(button->text());
        buttons->addWidget(button);
    }
    buttons->addStretch(1);
    column->addLayout(buttons);
    column->addStretch(1);
    // The connection owns the callback, so what it captures must outlive this view. Both callbacks
    // must be set: calling an empty std::function throws.
    connect(importCalibre_, &QPushButton::clicked, this, [importCalibre = std::move(importCalibre)] { importCalibre(); });
    connect(addBooks_, &QPushButton::clicked, this, [addBooks = std::move(addBooks)] { addBooks(); });
}

}  // namespace tomery::app
