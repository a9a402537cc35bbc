#pragma once
// Where a book opens when the person asks: in the application a setting names ("openApp" for Open, "quickOpenApp"
// for a quick open; a ".desktop" id), else in the built-in reader, inside the library window or, when asked or when
// "readerPlacement" holds "newWindow", in a reader window of its own; a book the reader can't open (no readable
// format, a protected EPUB) goes to its default app. With a chosen app up to 50 books go at once; the reader takes
// the first. While the launch records opens ("--record-opens") the files are recorded instead of opened. A launch
// that fails (no installed entry, a bad Exec line, a program that won't start, no default app) ends `failed` and
// beeps. One per library window; the settings and files are read off the GUI thread; GUI thread only.
#include "Tomery/BookList/BookCommands.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"
#include "Tomery/ReaderSession/ReaderSession.hpp"
#include "Tomery/Common/Scene.hpp"

#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// Where the built-in reader shows a book, kept under "readerPlacement"; anything but "newWindow" reads as the
// library window.
enum class ReaderPlacement { libraryWindow, newWindow };
ReaderPlacement readerPlacement(const platform::PreferenceStore& preferences);

// The paths of the files looked up, books without a file left out; none for a failed lookup.
std::vector<std::filesystem::path> pathsOf(std::optional<FileLookup::Files> found);

// The built-in reader's sessions.
class ReaderSessions {
public:
    virtual ~ReaderSessions() = default;
    // `done` gets a session showing the book at its saved place, or none when the book can't be read; on the GUI
    // thread.
    virtual void open(std::int64_t bookID, const libraryfs::Engine& engine,
                      std::function<void(std::shared_ptr<ReaderSession>)> done) = 0;
};

// Sessions of the app's reader on the engine's stores, with the given preferences, workers and clock.
class LibraryReaderSessions final : public ReaderSessions {
public:
    LibraryReaderSessions(platform::PreferenceStore& preferences, std::shared_ptr<catalog::Executor> workers,
                          std::shared_ptr<catalog::Clock> clock);
    void open(std::int64_t bookID, const libraryfs::Engine& engine,
              std::function<void(std::shared_ptr<ReaderSession>)> done) override;

private:
    platform::PreferenceStore& preferences_;
    std::shared_ptr<catalog::Executor> workers_;
    std::shared_ptr<catalog::Clock> clock_;
};

class LibraryBookOpener final : public BookOpener, public std::enable_shared_from_this<LibraryBookOpener> {
public:
    struct Outcome {
        enum class Kind { app, reader, readerWindow, defaultApp, delivered, nothing, failed };
        Kind kind = Kind::nothing;
        std::string detail;  // app: its name; failed: the reason
        // "in " + the app's name, "in the library window's reader", …, "nowhere: " + the reason.
        std::string description() const;
        bool operator==(const Outcome&) const = default;
    };
    using Done = std::function<void(const Outcome&)>;
    // Opens a file in its default app; answers whether that started. By default QDesktopServices::openUrl.
    using OpenFile = std::function<bool(const std::filesystem::path&)>;

    static constexpr std::size_t maximumBooks = 50;

    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        QPointer<BrowseState> state;
        platform::PreferenceStore* preferences = nullptr;  // none: the reader shows in the library window
        std::function<void(Scene, std::optional<std::int64_t>)> openWindow;
        std::shared_ptr<ReaderSessions> readers;  // none: books the reader would show go to their default app
        std::shared_ptr<catalog::Executor> workers;
        std::shared_ptr<catalog::Executor> gui;
        OpenFile openFile;
    };

    explicit LibraryBookOpener(Setup setup);

    void open(const std::vector<std::int64_t>& ids, Kind kind) override { open(ids, kind, {}); }
    void open(const std::vector<std::int64_t>& ids, Kind kind, Done done);
    // Opens the books (up to 50) in the application with that id, or each in its default app when there is none.
    void openWithApp(const std::vector<std::int64_t>& ids, std::optional<std::string> app, Done done);

private:
    void openInReader(std::int64_t bookID, bool ownWindow, Done done);
    // Runs `work` on a worker, then `then` with its answer on the GUI thread while this opener lives.
    template <class T>
    void offThread(std::function<T()> work, std::function<void(LibraryBookOpener&, T)> then);
    static void finish(const Done& done, const Outcome& outcome);

    Setup setup_;
};

}  // namespace tomery::app
