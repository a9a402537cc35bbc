#pragma once
// The page's way to the app: published on the page's web channel as "tomery"; its transport lives only in the
// main frame's script world. Holds nothing of its page: a message after the page is gone goes nowhere.
#include <QObject>
#include <QVariant>

#include <functional>

namespace tomery::app {

class MessageRelay : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    std::function<void(const QVariant&)> receive = [](const QVariant&) {};

public slots:
    void post(const QVariant& body);
};

}  // namespace tomery::app
