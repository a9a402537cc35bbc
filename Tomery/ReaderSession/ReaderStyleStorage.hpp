#pragma once
// Reads and writes the reader's style preferences as one `ReaderStyle`. Any number of holders bind the same keys of
// one store: a change of any "reader…" key, through a holder or straight to the store, reaches every holder as
// `changed`. Writing a style writes only the fields that differ, so an unchanged style wakes nobody. GUI thread only.
#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <QObject>

namespace tomery::app {

class ReaderStyleStorage : public QObject {
    Q_OBJECT
public:
    explicit ReaderStyleStorage(platform::PreferenceStore& store, QObject* parent = nullptr);

    ReaderStyle style() const { return ReaderStyle::stored(store_); }
    void setStyle(const ReaderStyle& style);

    // Writes one field of the current style (a control's binding).
    template <class T, class V>
    void set(T ReaderStyle::*field, V value) {
        ReaderStyle next = style();
        next.*field = static_cast<T>(value);
        setStyle(next);
    }

    platform::PreferenceStore& store() const { return store_; }

signals:
    void changed();

private:
    platform::PreferenceStore& store_;
};

}  // namespace tomery::app
