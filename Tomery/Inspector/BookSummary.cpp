/*
 * Switches one label between an excerpt and the full text. The button exists only when there is an
 * excerpt, and its signal drives refresh(), which picks the text.
 */
#include "BookSummary.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"
#include "ShowAllButton.hpp"

#include <QVBoxLayout>

namespace tomery::app {

using namespace inspector;

BookSummary::BookSummary(std::string full, std::optional<std::string> excerpt, bool showsAll, QWidget* parent)
    : QWidget(parent), full_(std::move(full)), excerpt_(std::move(excerpt)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(4);
    text_ = plainLabel({}, this);
    text_->setObjectName("bookSummary");
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    setSecondary(text_);
    column->addWidget(text_);
    if (excerpt_) {
        button_ = new ShowAllButton("summary", showsAll, this);
        connect(button_, &ShowAllButton::toggledShowAll, this, &BookSummary::refresh);
        column->addWidget(button_, 0, Qt::AlignLeft);
    }
    // Fills the label for the first time. Without an excerpt button_ is null and refresh(false)
    // runs, which still shows the full text.
    refresh(button_ && button_->showsAll());
}

void BookSummary::refresh(bool showsAll) { text_->setText(qs(excerpt_ && !showsAll ? *excerpt_ : full_)); }

}  // namespace tomery::app
