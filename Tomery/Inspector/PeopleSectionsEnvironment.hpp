#pragma once
// What the inspector's owners, reading and devices sections work with: the engine (none: every change does
// nothing), the window's observed queries (none: the lists stay empty), the book commands (read-state changes, Send
// to Kindle), the book flows (Copy to Device…), the device monitor and the ids of the devices mounted now (the
// monitor's remembered count decides "No device yet" and Copy to Device…), where store calls run, the book's Send
// to Kindle line, and the clock of owner changes. GUI thread only.
#include "Tomery/BookList/BookCommands.hpp"
#include "Tomery/Common/ViewQueries.hpp"

#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/WallClock.hpp"

#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace tomery::app {

class BookFlows;
class ConnectedDevices;
class DeviceMonitor;

struct PeopleSectionsEnvironment {
    const libraryfs::Engine* engine = nullptr;
    std::shared_ptr<ViewQueries> queries;
    std::shared_ptr<BookCommands> commands;
    QPointer<BookFlows> flows;
    QPointer<DeviceMonitor> monitor;       // none: no device is remembered
    QPointer<ConnectedDevices> connected;  // none: every device is away
    std::shared_ptr<catalog::Executor> workers;
    std::shared_ptr<catalog::Executor> gui;
    // The book's Send to Kindle by email line; none: no line.
    std::function<QWidget*(std::int64_t bookID, QWidget* parent)> makeKindleEmailLine;
    std::function<double()> now = metadata::secondsNow;
};

}  // namespace tomery::app
