#pragma once
// One book open in a reader. The window showing it shares it; its id, new for every opening, keys the reader's view
// and its open and close animation. GUI thread only.
#include <QUuid>

#include <cstdint>

namespace tomery::app {

class ReaderSession {
public:
    explicit ReaderSession(std::int64_t bookID = 0) : id_(QUuid::createUuid()), bookID_(bookID) {}
    virtual ~ReaderSession() = default;

    const QUuid& id() const { return id_; }
    std::int64_t bookID() const { return bookID_; }

private:
    QUuid id_;
    std::int64_t bookID_ = 0;
};

}  // namespace tomery::app
