#pragma once
// waitForGui, which the header declares.
#include <QCoreApplication>
#include <QMetaObject>

#include <future>
#include <mutex>

namespace tomery::app {

bool guiWaitsAbandoned();

template <class T>
T waitForGui(std::function<void(std::function<void(T)>)> work, T fallback, std::chrono::milliseconds limit) {
    using namespace std::chrono_literals;
    if (!QCoreApplication::instance() || guiWaitsAbandoned()) return fallback;
    auto promise = std::make_shared<std::promise<T>>();
    auto answered = std::make_shared<std::once_flag>();
    auto future = promise->get_future();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [work = std::move(work), promise, answered] {
            work([promise, answered](T value) {
                std::call_once(*answered, [&] { promise->set_value(std::move(value)); });
            });
        },
        Qt::QueuedConnection);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline && !guiWaitsAbandoned())
        if (future.wait_for(20ms) == std::future_status::ready) return future.get();
    return fallback;
}

}  // namespace tomery::app
