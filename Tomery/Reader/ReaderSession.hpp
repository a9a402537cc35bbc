#pragma once
// One book open in a reader. The window showing it shares it; its id, new for every opening, keys the reader's view
// and its open and close animation. GUI thread only.
#include <QUuid>

namespace tomery::app {

class ReaderSession {
public:
    ReaderSession() : id_(QUuid::createUuid()) {}
    virtual ~ReaderSession() = default;

    const QUuid& id() const { return id_; }

private:
    QUuid id_;
};

}  // namespace tomery::app
