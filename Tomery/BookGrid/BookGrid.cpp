/*
 * New inputs, a new environment and a changed preference all end in updatePass, which pushes the
 * whole current state down instead of tracking what changed. Repeating a pass costs little for
 * cover size and badges, whose setters return early on equal values. A user's selection is stored
 * in inputs_ before it is signalled, so the next pass submits it and not the older one.
 */
#include "BookGrid.hpp"

#include <QVBoxLayout>

namespace tomery::app {

BookGrid::BookGrid(platform::PreferenceStore& preferences, QWidget* parent)
    : QWidget(parent), preferences_(preferences) {
    coordinator_ = new BookGridCoordinator(this);
    view_ = new BookCollectionView(coverSize(), captions(), this);
    // setCoverSize returns without touching captions_ when the layout already matches, so the
    // stored value has to be put in here, before the first pass.
    coordinator_->setInitialPreferences(captions(), badges());
    coordinator_->setGrid(view_);
    coordinator_->list().watcher().watch(view_);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFocusProxy(view_);

    connect(&preferences_, &platform::PreferenceStore::changed, this, [this](const QString& key) {
        if (key == QLatin1String(coverSizeKey) || key == QLatin1String(captionsKey) || key == QLatin1String(badgesKey))
            updatePass();
    });
    updatePass();
}

CoverSize BookGrid::coverSize() const {
    return CoverSize::forLevel(preferences_.integer(coverSizeKey).value_or(CoverSize::defaultLevel));
}

bool BookGrid::captions() const { return preferences_.boolean(captionsKey).value_or(true); }

bool BookGrid::badges() const { return preferences_.boolean(badgesKey).value_or(true); }

void BookGrid::setEnvironment(Environment environment) {
    environment_ = std::move(environment);
    updatePass();
}

void BookGrid::setInputs(Inputs inputs) {
    inputs_ = std::move(inputs);
    updatePass();
}

void BookGrid::updatePass() {
    auto& list = coordinator_->list();
    coordinator_->setCovers(environment_.covers);
    list.commands = environment_.commands;
    list.seriesMenus = environment_.seriesMenus;
    QPointer<BookGrid> self(this);
    list.onSelect = [self](const std::set<std::int64_t>& selection) {
        if (!self) return;
        self->inputs_.selection = selection;
        emit self->selectionChanged(selection);
    };
    coordinator_->setCoverSize(captions(), coverSize());
    coordinator_->setBadges(badges());
    QPointer<BookGridCoordinator> coordinator(coordinator_);
    // The update may arrive after this call has returned, hence the weak pointer.
    list.submit(inputs_, [coordinator](const BookListState::Update& update) {
        if (coordinator) coordinator->apply(update);
    });
}

}  // namespace tomery::app
