/*
 * Shows tags as chip buttons in a wrapping layout, above an optional button that expands the list.
 * refresh() does the work for the constructor and for the button's signal: it throws away the
 * present chips and builds the wanted number anew from tags_. The chips take their look from the
 * sheet set on chipArea_, so new ones need no styling of their own.
 */
#include "FlowTags.hpp"

#include "Flow.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "ShowAllButton.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include <algorithm>

namespace tomery::app {

using namespace inspector;

// The selector matches the object name that makeChip() sets; the two must change together.
QString chipStyleSheet() {
    return "QPushButton#tagChip { padding: 3px 8px; border-radius: 9px; background: rgba(128, 128, 128, 0.12);"
           " border: none; }";
}

QPushButton* makeChip(const QString& text, QWidget* parent, bool clickable) {
    auto* chip = new QPushButton(buttonTitle(text), parent);
    chip->setObjectName("tagChip");
    chip->setFlat(true);
    setCaption(chip);
    if (clickable) chip->setCursor(Qt::PointingHandCursor);
    else chip->setFocusPolicy(Qt::NoFocus);
    return chip;
}

FlowTags::FlowTags(std::vector<std::string> tags, std::function<void(const std::string&)> onSelect, bool showsAll,
                   QWidget* parent)
    : QWidget(parent), tags_(std::move(tags)), onSelect_(std::move(onSelect)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    chipArea_ = new QWidget(this);
    chipArea_->setStyleSheet(chipStyleSheet());
    flow_ = new Flow(6, chipArea_);
    column->addWidget(chipArea_);
    // 12 tags get no button, 13 do.
    if (tags_.size() > collapsedCount) {
        button_ = new ShowAllButton("book tag", showsAll, this);
        connect(button_, &ShowAllButton::toggledShowAll, this, &FlowTags::refresh);
        column->addWidget(button_, 0, Qt::AlignLeft);
    }
    refresh(button_ && button_->showsAll());
}

std::vector<QPushButton*> FlowTags::chips() const {
    std::vector<QPushButton*> shown;
    for (int i = 0; i < flow_->count(); ++i)
        if (auto* chip = qobject_cast<QPushButton*>(flow_->itemAt(i)->widget())) shown.push_back(chip);
    return shown;
}

void FlowTags::refresh(bool showsAll) {
    // Each item leaves the layout before its widget is deleted, so the layout never holds an item
    // for a dead chip. Deletion is immediate, which suits callers other than a chip's own click
    // handler.
    while (auto* item = flow_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    // Collapsed, 5 tags show 5 chips and 20 show 12.
    const auto shown = showsAll ? tags_.size() : std::min(tags_.size(), collapsedCount);
    for (std::size_t i = 0; i < shown; ++i) {
        auto* chip = makeChip(qs(tags_[i]), chipArea_);
        WalkTargets::label(chip, qs(tags_[i]));
        // The lambda keeps its own copy of the tag, so onSelect_ gets the stored string and not
        // the button's title. An empty onSelect_ makes the click do nothing.
        connect(chip, &QPushButton::clicked, this, [this, tag = tags_[i]] {
            if (onSelect_) onSelect_(tag);
        });
        flow_->addWidget(chip);
    }
    // Tells the outer column to measure again, as the number of rows may have changed.
    chipArea_->updateGeometry();
}

}  // namespace tomery::app
