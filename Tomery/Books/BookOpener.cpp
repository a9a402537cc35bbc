/*
 * Carries a request to open books through hops between the GUI thread and the workers. open()
 * reads the chosen app on a worker and goes on to openWithApp() or openInReader(), which falls
 * back to openWithApp() without an app when the book has no readable format. Outcomes reach the
 * caller through finish(), which also shows the alert for a failure. Callbacks hold a weak pointer
 * to the opener, so it must be owned by a shared_ptr, and a request whose opener is gone can end
 * without calling done.
 */
#include "BookOpener.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/DesktopApps.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/ReaderPage/ReaderEnvironment.hpp"

#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Files/ReaderFiles.hpp"
#include "Platform/GuiExecutor.hpp"

#include <QApplication>
#include <QDesktopServices>
#include <QMessageBox>
#include <QUrl>

namespace tomery::app {

using catalog::SettingKeys;
using Outcome = LibraryBookOpener::Outcome;

ReaderPlacement readerPlacement(const platform::PreferenceStore& preferences) {
    return preferences.text("readerPlacement") == "newWindow" ? ReaderPlacement::newWindow
                                                               : ReaderPlacement::libraryWindow;
}

std::vector<std::filesystem::path> pathsOf(std::optional<FileLookup::Files> found) {
    std::vector<std::filesystem::path> files;
    // value_or hands back a collection of its own that lives as long as the loop, so the paths can
    // be moved out of it.
    for (auto& [id, file] : found.value_or(FileLookup::Files{}))
        if (!file.empty()) files.push_back(std::move(file));
    return files;
}

std::string Outcome::description() const {
    switch (kind) {
    case Kind::app: return "in " + detail;
    case Kind::reader: return "in the library window's reader";
    case Kind::readerWindow: return "in a reader window of its own";
    case Kind::defaultApp: return "in its default app";
    case Kind::delivered: return "recorded by the test run";
    case Kind::nothing: return "nowhere: Tomery found no file to open";
    case Kind::failed: return "nowhere: " + detail;
    }
    return {};
}

LibraryBookOpener::LibraryBookOpener(Setup setup) : setup_(std::move(setup)) {
    // gui and openFile are filled in here because later steps call them unchecked. workers may
    // stay null, and the steps that use it test for that.
    if (!setup_.gui) setup_.gui = std::make_shared<platform::GuiExecutor>();
    if (!setup_.openFile)
        setup_.openFile = [](const std::filesystem::path& file) {
            return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        };
}

// Nothing holds the opener alive while work runs, so work must capture what it needs instead of
// this. The weak pointer is locked on the gui executor, and that lock keeps the opener alive while
// then runs; if the opener is gone, the answer is dropped. Without workers, work runs in the
// caller, but its answer still goes through gui->post.
template <class T>
void LibraryBookOpener::offThread(std::function<T()> work, std::function<void(LibraryBookOpener&, T)> then) {
    std::weak_ptr<LibraryBookOpener> weak = weak_from_this();
    auto back = [weak, then = std::move(then), gui = setup_.gui](T answer) {
        gui->post([weak, then, answer = std::move(answer)]() mutable {
            if (auto self = weak.lock()) then(*self, std::move(answer));
        });
    };
    if (!setup_.workers) return back(work());
    setup_.workers->post([work = std::move(work), back = std::move(back)] { back(work()); });
}

void LibraryBookOpener::finish(const Done& done, const Outcome& outcome) {
    if (outcome.kind == Outcome::Kind::failed) {
        // Says why, over the window that asked, not only with the beep.
        Beeper::beep();
        auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Tomery"),
                                      QStringLiteral("Tomery couldn\u2019t open the book."), QMessageBox::Ok,
                                      QApplication::activeWindow());
        alert->setObjectName("openFailed");
        alert->setTextFormat(Qt::PlainText);
        // Trimming first keeps a line break at the end of the reason from landing before the full
        // stop.
        alert->setInformativeText(QString::fromStdString(outcome.detail).trimmed() + QStringLiteral("."));
        alert->setAttribute(Qt::WA_DeleteOnClose);
        // Window modality needs a parent to block, and with no active window there is none. open()
        // returns at once, so done runs while the alert is still showing.
        alert->setWindowModality(alert->parentWidget() ? Qt::WindowModal : Qt::NonModal);
        alert->open();
    }
    if (done) done(outcome);
}

void LibraryBookOpener::open(const std::vector<std::int64_t>& ids, Kind kind, Done done) {
    const auto* engine = setup_.engine;
    if (ids.empty() || !engine) return finish(done, {});
    // The settings handle is taken before the hop and captured, so the worker doesn't touch
    // setup_. An empty answer means no chosen app, which is also how a request for a new window
    // gets past the setting.
    std::function<std::string()> readApp = [settings = engine->settings(), kind]() -> std::string {
        if (kind == Kind::newWindow || !settings) return {};
        auto snapshot = settings->settings();
        if (!snapshot) return {};  // unreadable settings: no chosen app
        return snapshot->value(kind == Kind::quick ? SettingKeys::quickOpenApp() : SettingKeys::openApp());
    };
    offThread<std::string>(std::move(readApp), [ids, kind, done](LibraryBookOpener& self, std::string app) {
        if (!app.empty()) return self.openWithApp(ids, app, done);
        const bool ownWindow = kind == Kind::newWindow || (self.setup_.preferences &&
                                                            readerPlacement(*self.setup_.preferences) ==
                                                                ReaderPlacement::newWindow);
        self.openInReader(ids.front(), ownWindow, done);
    });
}

LibraryReaderSessions::LibraryReaderSessions(platform::PreferenceStore& preferences,
                                             std::shared_ptr<catalog::Executor> workers,
                                             std::shared_ptr<catalog::Clock> clock)
    : preferences_(preferences), workers_(std::move(workers)), clock_(std::move(clock)) {}

void LibraryReaderSessions::open(std::int64_t bookID, const libraryfs::Engine& engine,
                                 std::function<void(std::shared_ptr<ReaderSession>)> done) {
    ReaderSession::open(bookID, ReaderEnvironment::of(engine, preferences_, workers_, clock_), std::move(done));
}

// Expects a non-null engine, which open() has checked before coming here.
void LibraryBookOpener::openInReader(std::int64_t bookID, bool ownWindow, Done done) {
    if (OpenRecorder::walk()) {
        if (!setup_.workers) return finish(done, {Outcome::Kind::delivered, {}});
        // A walk records the book's file under the reader command instead of opening it.
        StoreFileLookup(setup_.engine->books(), setup_.workers, setup_.gui)
            .files({bookID}, [ownWindow, done](std::optional<FileLookup::Files> found) {
            const auto files = pathsOf(std::move(found));
            // The recorder is fetched again because it may have been cleared while the lookup ran.
            if (auto& recorder = OpenRecorder::walk(); recorder && !files.empty())
                recorder(ownWindow ? "Read in New Window" : "Read", {files.front()});
            finish(done, {Outcome::Kind::delivered, {}});
        });
        return;
    }
    if (!setup_.readers) return openWithApp({bookID}, std::nullopt, done);
    std::function<bool()> lookUp = [files = setup_.engine->readerFiles(), bookID] {
        if (!files) return false;
        auto readable = files->readable(bookID, std::nullopt);
        // Two layers: the outer one is empty when the lookup failed, the inner one when the book
        // has no readable file. Either way the book goes to its default app.
        return readable && readable->has_value();
    };
    offThread<bool>(std::move(lookUp), [bookID, ownWindow, done](LibraryBookOpener& self, bool readable) {
        if (!readable) return self.openWithApp({bookID}, std::nullopt, done);
        // state is a QPointer and turns null once the object is destroyed; the book then takes the
        // path of a window of its own.
        if (!ownWindow && self.setup_.state) {
            // The session may arrive after the lock held by offThread has ended, so the opener is
            // tracked by a weak pointer once more.
            std::weak_ptr<LibraryBookOpener> weak = self.weak_from_this();
            self.setup_.readers->open(bookID, *self.setup_.engine,
                                      [weak, done](std::shared_ptr<ReaderSession> session) {
                auto opener = weak.lock();
                if (!opener || !session || !opener->setup_.state) return finish(done, {});
                // Escape takes the reader out of the library window and saves its place.
                session->onEscape = [state = opener->setup_.state] {
                    if (!state || !state->reader()) return;
                    // This copy keeps the session alive after setReader(nullptr) lets go of it,
                    // and the empty callback below carries it into the save. The session is looked
                    // up here because capturing it in its own handler would make it own itself.
                    const auto shown = state->reader();
                    state->setReader(nullptr);
                    shown->saveNow([shown] {});
                };
                opener->setup_.state->setReader(std::move(session));
                finish(done, {Outcome::Kind::reader, {}});
            });
            return;
        }
        if (self.setup_.openWindow) self.setup_.openWindow(Scene::reader, bookID);
        finish(done, {Outcome::Kind::readerWindow, {}});
    });
}

void LibraryBookOpener::openWithApp(const std::vector<std::int64_t>& ids, std::optional<std::string> app, Done done) {
    std::vector<std::int64_t> first;
    for (const auto id : ids) {
        if (first.size() == maximumBooks) break;
        first.push_back(id);
    }
    if (first.empty() || !setup_.engine) return finish(done, {});
    if (!setup_.workers) return finish(done, {});
    std::weak_ptr<LibraryBookOpener> weak = weak_from_this();
    StoreFileLookup(setup_.engine->books(), setup_.workers, setup_.gui)
        .files(first, [weak, app, done](std::optional<FileLookup::Files> found) {
        auto self = weak.lock();
        if (!self) return;
        const auto files = pathsOf(std::move(found));
        if (files.empty()) return finish(done, {});
        if (auto& recorder = OpenRecorder::handler()) {
            recorder(app ? "Open in " + *app : "Open with Default App", files);
            return finish(done, {Outcome::Kind::delivered, {}});
        }
        if (app) {
            auto launched = DesktopApps::launch(*app, files);
            if (!launched) return finish(done, {Outcome::Kind::failed, launched.error()});
            return finish(done, {Outcome::Kind::app, launched->name});
        }
        bool any = false;
        // openFile stands before any in the || so that it runs for each file; the other way round,
        // the first success would skip the rest. One started file out of three is enough for
        // defaultApp.
        for (const auto& file : files) any = self->setup_.openFile(file) || any;
        if (!any) return finish(done, {Outcome::Kind::failed, "no application opens this file"});
        finish(done, {Outcome::Kind::defaultApp, {}});
    });
}

}  // namespace tomery::app
