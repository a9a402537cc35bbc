/*
 * Filters the store's change signal by key prefix, and reads the stored style afresh before a
 * write so the difference is taken against current values.
 */
#include "ReaderStyleStorage.hpp"

namespace tomery::app {

ReaderStyleStorage::ReaderStyleStorage(platform::PreferenceStore& store, QObject* parent)
    : QObject(parent), store_(store) {
    connect(&store_, &platform::PreferenceStore::changed, this, [this](const QString& key) {
        if (key.startsWith(QLatin1String("reader"))) emit changed();
    });
}

void ReaderStyleStorage::setStyle(const ReaderStyle& style) { ReaderStyle::writeChanges(store_, this->style(), style); }

}  // namespace tomery::app
