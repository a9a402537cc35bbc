/*
 * Carries a book from the library to an open page, mirrors what the page reports, and writes the
 * reading place back. Library reads and writes run on the workers, and their results return to the
 * GUI thread through `onGui`, where the session's fields are changed. A page message enters at
 * `handle`; a move goes on to `remember`, which holds the newest place in `unsaved_` until the
 * timer, `saveNow` or `saveAndWait` takes it. `flushAll` uses the blocking way, because at quit no
 * event loop can be relied on to deliver an answer.
 */
#include "ReaderSession.hpp"

#include "Tomery/ReaderPage/ReaderPage.hpp"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QLocale>
#include <QWebEngineView>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace tomery::app {

namespace {

std::vector<QPointer<ReaderSession>>& registry() {
    static std::vector<QPointer<ReaderSession>> sessions;
    return sessions;
}

void enter(ReaderSession* session) {
    auto& sessions = registry();
    // The registry does not own sessions, so entries of destroyed ones are swept out whenever a
    // new one registers.
    std::erase_if(sessions, [](const QPointer<ReaderSession>& s) { return s.isNull(); });
    sessions.emplace_back(session);
    // A static's initialiser runs once, so quitting flushes once however many sessions are made.
    // The application object has to exist when the first session is.
    static const bool flushesAtQuit = [] {
        if (auto* app = QCoreApplication::instance())
            QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { ReaderSession::flushAll(); });
        return true;
    }();
    (void)flushesAtQuit;
}

// Runs `work` on the GUI thread.
void onGui(std::function<void()> work) {
    // Queued even when called on the GUI thread, so `work` never runs inside the caller. Without
    // an application it is dropped.
    if (auto* app = QCoreApplication::instance()) QMetaObject::invokeMethod(app, std::move(work), Qt::QueuedConnection);
}

// Answers whether the field changed, which lets callers signal real changes only.
template <class T>
bool assign(T& field, T value) {
    if (field == value) return false;
    field = std::move(value);
    return true;
}

// What the worker found, filled before the GUI step is queued and only read after that. A missing
// position still opens the book; a missing book or file does not.
struct Opening {
    std::optional<catalog::Book> book;
    std::optional<catalog::ReadingPosition> position;
    std::optional<libraryfs::ReaderFiles::Readable> readable;
};

}  // namespace

void ReaderSession::openWithDesktop(const QUrl& url) { QDesktopServices::openUrl(url); }

void ReaderSession::open(std::int64_t bookID, const ReaderEnvironment& environment,
                         std::function<void(std::shared_ptr<ReaderSession>)> done, Opener opener) {
    environment.workers->post([bookID, environment, done = std::move(done), opener = std::move(opener)]() mutable {
        auto opening = std::make_shared<Opening>();
        if (auto book = environment.books->book(bookID); book && *book) {
            opening->book = std::move(**book);
            if (auto position = environment.reading->position(bookID); position) opening->position = *position;
            // The file the place was saved in is asked for first, since an exact location fits
            // that file only.
            const auto preferred = opening->position ? std::optional(opening->position->path) : std::nullopt;
            if (auto readable = environment.files->readable(bookID, preferred); readable && *readable)
                opening->readable = **readable;
        }
        onGui([bookID, environment, opening, done = std::move(done), opener = std::move(opener)] {
            if (!opening->book || !opening->readable) return done(nullptr);
            auto page = ReaderPage::make(environment);
            auto session = std::make_shared<ReaderSession>(bookID, opening->book->title, *opening->readable, page,
                                                           environment, opener);
            const auto& saved = opening->position;
            session->setSaved(saved ? saved->fraction : 0, saved ? saved->chapter : std::nullopt);
            // If another file was chosen, the exact location is withheld and the fraction alone
            // places the reader: a place at 0.4 in one file opens the other at 0.4.
            const bool samePath = saved && saved->path == opening->readable->path;
            page->open(*opening->readable, samePath ? std::optional(saved->location) : std::nullopt,
                       saved ? saved->fraction : 0, environment.preferences ? ReaderStyle::stored(*environment.preferences) : ReaderStyle{});
            // The session is handed over without waiting for the page to report that it has
            // opened; `phase` tells that later.
            done(session);
        });
    });
}

ReaderSession::ReaderSession(std::int64_t bookID, std::string title, libraryfs::ReaderFiles::Readable readable,
                             std::shared_ptr<ReaderPage> page, ReaderEnvironment environment, Opener opener)
    : bookID_(bookID),
      title_(std::move(title)),
      readable_(std::move(readable)),
      page_(std::move(page)),
      environment_(std::move(environment)),
      opener_(std::move(opener)) {
    if (page_) {
        // The page is shared and may outlive the session, so its handler must not keep a bare
        // `this`.
        QPointer<ReaderSession> self(this);
        page_->onMessage = [self](const ReaderMessage& message) {
            if (self) self->handle(message);
        };
    }
    enter(this);
}

ReaderSession::ReaderSession(std::int64_t bookID) : bookID_(bookID) { enter(this); }

ReaderSession::~ReaderSession() {
    // Replaced by a handler that does nothing rather than an empty function, which would throw if
    // the page called it.
    if (page_) page_->onMessage = [](const ReaderMessage&) {};
}

// Leaves `unsaved_` alone, so restoring a place does not cause it to be written again.
void ReaderSession::setSaved(double fraction, std::optional<std::string> chapter) {
    if (assign(fraction_, fraction)) emit fractionChanged();
    if (assign(chapter_, std::move(chapter))) emit chapterChanged();
}

void ReaderSession::handle(const ReaderMessage& message) {
    std::visit(
        [this](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, ReaderMessage::Opened>) {
                // The contents are set before the phase, so a slot on `phaseChanged` finds them
                // filled in.
                if (assign(toc_, m.toc)) emit tocChanged();
                if (assign(phase_, Phase{Phase::Kind::reading, {}})) emit phaseChanged();
                if (page_)
                    if (auto* view = QWebEngineView::forPage(page_.get()); view && view->window()) view->setFocus();
            } else if constexpr (std::is_same_v<M, ReaderMessage::Relocated>) {
                if (assign(fraction_, m.fraction)) emit fractionChanged();
                if (assign(chapter_, m.chapter)) emit chapterChanged();
                if (assign(chapterHref_, m.href)) emit chapterHrefChanged();
                if (assign(minutesLeft_, m.minutesLeft)) emit minutesLeftChanged();
                if (assign(pageInChapter_, m.page)) emit pageInChapterChanged();
                remember(m);
            } else if constexpr (std::is_same_v<M, ReaderMessage::Failed>) {
                if (assign(phase_, Phase{Phase::Kind::failed, m.reason})) emit phaseChanged();
            } else if constexpr (std::is_same_v<M, ReaderMessage::Link>) {
                if (opener_) opener_(m.url);
            } else if constexpr (std::is_same_v<M, ReaderMessage::Escape>) {
                if (onEscape) onEscape();
            }
        },
        message.value);
}

void ReaderSession::remember(const ReaderMessage::Relocated& place) {
    // Without a location there is nothing exact to return to; the visible fields have changed, but
    // the place is not queued for saving.
    if (place.cfi.empty()) return;
    const double now = environment_.wallClock ? environment_.wallClock() : 0;
    unsaved_ = catalog::ReadingPosition{bookID_, readable_.path, place.cfi, place.fraction, place.chapter, now};
    // A running timer is left as it is. Moves at 0, 0.2 and 0.4 s give one save at about 0.5 s,
    // holding the place from 0.4 s. With no clock, the place waits for an explicit save.
    if (saving_ || !environment_.clock) return;
    saving_ = true;
    QPointer<ReaderSession> self(this);
    environment_.clock->after(saveDelay, [self] {
        // The session is checked inside the queued step, on the GUI thread, as it may be gone by
        // the time the delay ends.
        onGui([self] {
            if (self) self->saveNow();
        });
    });
}

void ReaderSession::saveNow(std::function<void()> done) {
    // Cleared first so that the next move can start a new timer. A timer already running still
    // fires, and finds nothing if no move came since.
    saving_ = false;
    if (!unsaved_ || !environment_.reading) {
        if (done) done();
        return;
    }
    catalog::ReadingPosition position = std::move(*unsaved_);
    // Moving from an optional leaves it engaged, hence the reset. Emptying it before the write
    // means a move made meanwhile is kept as a new unsaved place.
    unsaved_.reset();
    store(std::move(position), [done = std::move(done)](bool) {
        if (done) done();
    });
}

void ReaderSession::store(catalog::ReadingPosition position, std::function<void(bool)> done) {
    // The job holds the store and the place but not the session, so the write completes even if
    // the session is destroyed.
    environment_.workers->post([reading = environment_.reading, position = std::move(position), done = std::move(done)] {
        const auto saved = reading->save(position);
        if (!saved) qCWarning(readerLog) << "The reading place of book" << position.bookID << "was not saved";
        onGui([done, ok = saved.has_value()] { done(ok); });
    });
}

bool ReaderSession::saveAndWait(std::chrono::milliseconds limit) {
    saving_ = false;
    if (!unsaved_ || !environment_.reading) return true;
    catalog::ReadingPosition position = std::move(*unsaved_);
    unsaved_.reset();
    // Shared with the worker, because after a timeout the job may still lock and notify when this
    // call has returned.
    struct Wait {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<bool> stored;
    };
    auto wait = std::make_shared<Wait>();
    // Does not use `store`, whose answer comes through the GUI thread's event queue, and that
    // thread is blocked here.
    environment_.workers->post([reading = environment_.reading, position = std::move(position), wait] {
        const bool stored = reading->save(position).has_value();
        if (!stored) qCWarning(readerLog) << "The reading place of book" << position.bookID << "was not saved";
        std::lock_guard lock(wait->mutex);
        wait->stored = stored;
        wait->done.notify_all();
    });
    std::unique_lock lock(wait->mutex);
    // The predicate covers a job that finished before the wait began, and spurious wakeups. A
    // timeout answers false, though the write may still succeed later.
    wait->done.wait_for(lock, limit, [&] { return wait->stored.has_value(); });
    return wait->stored.value_or(false);
}

std::string ReaderSession::progressText(ReaderProgress progress, ReaderStyle::Flow flow) const {
    if (phase_.kind != Phase::Kind::reading) return {};
    // Page numbers asked for in a flow that has none fall back to the time left.
    if (progress == ReaderProgress::timeLeft || !isAvailable(progress, flow)) {
        // Rounded before the cases are chosen: 0.4 gives "Under a minute", 59.6 becomes 60 and
        // reads "1 h 0 min", and 125 reads "2 h 5 min".
        const long minutes = std::lround(minutesLeft_);
        if (minutes <= 0) return "Under a minute left in chapter";
        if (minutes < 60) return std::to_string(minutes) + " min left in chapter";
        return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min left in chapter";
    }
    if (progress == ReaderProgress::percent) {
        const QLocale locale;
        return (locale.toString(std::lround(fraction_ * 100)) + locale.percent()).toStdString();
    }
    // Empty until the page has reported its numbers.
    if (!pageInChapter_) return {};
    return "Page " + std::to_string(pageInChapter_->first) + " of " + std::to_string(pageInChapter_->second);
}

std::vector<ReaderSession*> ReaderSession::liveSessions() {
    std::vector<ReaderSession*> live;
    for (const auto& session : registry())
        if (session) live.push_back(session.data());
    return live;
}

void ReaderSession::flushAll(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (ReaderSession* session : liveSessions()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // One deadline serves all sessions: if the first takes 1500 of 2000 ms, the next gets
        // about 500. Once the time is spent the limit is 0, which still posts the write but does
        // not wait for it.
        session->saveAndWait(std::max(left, std::chrono::milliseconds(0)));
    }
}

}  // namespace tomery::app
