// The app's entry: one process per data directory. A later launch hands what it was asked (files to add, a
// search, a book to show) to the process already running on the same data directory and exits.
#include "Tomery/App/DesktopRequest.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"
#include "Tomery/Harness/ScriptedRun.hpp"
#include "Tomery/App/TomeryApp.hpp"
#include "LibraryFS/Engine/EngineLock.hpp"
#include "Platform/SingleInstance.hpp"
#include "Catalog/Threads/Memory.hpp"

#include <QApplication>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>
#include <unistd.h>

using namespace tomery;

namespace {

bool hasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        if (const char* value = std::getenv(name); value && *value) return true;
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    catalog::memory::applyStartupSettings();
    const std::vector<std::string> arguments(argv, argv + argc);
    switch (const auto command = app::LaunchOptions::command(arguments); command.kind) {
    case app::LaunchOptions::Command::Kind::help:
        std::cout << app::LaunchOptions::usage();
        return 0;
    case app::LaunchOptions::Command::Kind::version:
        std::cout << "Tomery " << app::TomeryApp::version() << '\n';
        return 0;
    case app::LaunchOptions::Command::Kind::unknownOption:
        std::cerr << "tomery: unrecognized option '" << command.argument << "'\n" << app::LaunchOptions::usage();
        return 2;
    case app::LaunchOptions::Command::Kind::run: break;
    }
    auto options = app::LaunchOptions::parse(arguments);
    // Harness runs change the library they open: never a person's own.
    if (const auto refusal = app::harnessRefusal(options)) {
        std::fputs(refusal->c_str(), stdout);
        std::fflush(stdout);
        return 2;
    }
    // A background app started by the bridge writes to a standard error nobody reads once the bridge is gone: such a
    // write fails instead of ending the app.
    std::signal(SIGPIPE, SIG_IGN);
    // Serving agents in the background needs no window: without a display it runs on the offscreen platform, and
    // gives way to a launch that has one.
    const bool displayed = hasDisplay();
    const bool headless = options.background && !displayed;
    if (headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    if (!hasDisplay()) {
        std::cerr << "Tomery needs a graphical display, and this session has none (DISPLAY and WAYLAND_DISPLAY are "
                     "not set).\nStart it from a desktop session, or try it without one: "
                     "QT_QPA_PLATFORM=offscreen tomery\n";
        return 1;
    }
    // The web engine's sandbox can't start as root and would end the process when a book opens; any other user
    // keeps it.
    if (::geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    QApplication qt(argc, argv);
    QApplication::setApplicationName("Tomery");
    QApplication::setApplicationVersion(QString::fromStdString(app::TomeryApp::version()));
    QGuiApplication::setDesktopFileName(app::appIdentifier);

    app::LaunchOptions::install(options);
    app::installHarness();
    auto request = app::DesktopRequest::fromArguments(arguments, std::filesystem::current_path());
    request.withDisplay = displayed;
    const auto dataDirectory = options.dataDirectory.value_or(libraryfs::Engine::defaultFolder());
    const auto name = platform::SingleInstance::serverName(dataDirectory);
    // Only the holder of the data directory's lock listens and opens the catalog; a launch that can't have it
    // hands over (the holder may only now have begun to listen) or gives up. A request is sent once: one left
    // unanswered is dropped by its listener, never carried out later.
    using Handover = platform::SingleInstance::Handover;
    const auto message = request.encode();
    auto handover = platform::SingleInstance::forward(name, message);
    std::expected<std::shared_ptr<libraryfs::EngineLock>, std::error_code> lock =
        std::unexpected(std::make_error_code(std::errc::operation_would_block));
    if (handover == Handover::none) {
        lock = libraryfs::EngineLock::acquire(dataDirectory);
        if (!lock && lock.error().value() == EWOULDBLOCK)
            handover = platform::SingleInstance::forward(name, message, std::chrono::seconds(1));
    }
    // A background app without a display quits for this launch, which then opens the library itself, or hands its
    // request to another launch that got there first.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (handover == Handover::givingWay) {
        lock = libraryfs::EngineLock::acquire(dataDirectory);
        if (lock || lock.error().value() != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (const auto next = platform::SingleInstance::forward(name, message, std::chrono::seconds(1));
            next != Handover::none)
            handover = next;
    }
    if (handover == Handover::taken) return 0;
    if (!lock && lock.error() == std::errc::operation_not_permitted) {
        std::cerr << libraryfs::EngineLock::foreignOwner(dataDirectory).value_or(lock.error().message()) << "\n";
        return 1;
    }
    if (!lock && lock.error().value() == EWOULDBLOCK) {
        std::cerr << libraryfs::EngineLock::heldMessage << "\n";
        return 1;
    }
    platform::SingleInstance instance(name);
    if (headless)
        instance.giveWayWhen([](const QByteArray& message) {
            const auto request = app::DesktopRequest::decode(message);
            return request && request->withDisplay;
        });
    // Without a hand-over socket (a path too long, say) the app still runs; later launches then can't hand over.
    if (lock && !instance.listen())
        std::cerr << "tomery: later launches can't hand their requests to this one (" << name.toStdString() << ")\n";

    app::TomeryApp::Environment environment;
    if (lock) environment.engineLock = std::move(*lock);
#ifdef TOMERY_UPDATE_FEED
    environment.bundledFeed = TOMERY_UPDATE_FEED;
#endif
    int status = 0;
    {
        app::TomeryApp tomery(options, environment);
        if (const auto& error = tomery.openError())
            if (const auto failure = app::harnessOpenFailure(options, *error)) {
                std::fputs(failure->c_str(), stdout);
                std::fflush(stdout);
                return 2;
            }
        QObject::connect(&instance, &platform::SingleInstance::received, &tomery,
                         [&tomery](const QByteArray& message) {
                             if (auto forwarded = app::DesktopRequest::decode(message)) tomery.handle(*forwarded);
                         });
        QObject::connect(&instance, &platform::SingleInstance::gaveWay, &tomery, [] {
            QApplication::closeAllWindows();
            QApplication::quit();
        });
        tomery.showFirstWindow();
        if (!request.empty()) tomery.handle(request);
        status = qt.exec();
    }
    // The reader's web pages go by deleteLater(), and each page's profile after it: both go before the application,
    // whose end shuts the web engine down and would otherwise leave them and the engine's state behind.
    for (int round = 0; round < 2; ++round) QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
