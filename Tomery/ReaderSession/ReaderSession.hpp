#pragma once
// One book open in the reader. `open` reads the book, its saved place and the file to read off the GUI thread,
// takes a page (the spare when there is one) and asks it to open the book at the saved place in the stored style.
// From then on the session follows the page's messages: its fields change, and signal, only when their value does;
// every new place is remembered and saved 0.5 s after the first unsaved move (later moves in that time only replace
// it: not a debounce); `saveNow` saves at once. Links go to the `Opener`. Every live session is listed in a registry
// of weak references; when the application is about to quit, each one's unsaved place is saved, waiting a bounded
// time. A failed save is logged (category "org.quennet.tomery.reader") and not retried. GUI thread only.
#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include "Tomery/ReaderPage/ReaderEnvironment.hpp"
#include "Tomery/ReaderPage/ReaderLog.hpp"
#include "Tomery/ReaderPage/ReaderMessage.hpp"

#include "Catalog/Records/ReadingPosition.hpp"

#include <QObject>
#include <QPointer>
#include <QUrl>
#include <QUuid>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tomery::app {

class ReaderPage;

class ReaderSession : public QObject {
    Q_OBJECT
public:
    struct Phase {
        enum class Kind { loading, reading, failed };
        Kind kind = Kind::loading;
        std::string reason;  // failed only
        bool operator==(const Phase&) const = default;
    };
    using PageNumbers = std::pair<std::int64_t, std::int64_t>;  // page, pages in the chapter
    // Opens a link of the book in the desktop's default application.
    using Opener = std::function<void(const QUrl&)>;
    static void openWithDesktop(const QUrl& url);

    // How long quitting waits for the last saves.
    static constexpr std::chrono::milliseconds quitFlushLimit{2000};
    static constexpr double saveDelay = 0.5;

    // The session, or null when the book, its record or a readable file is missing; `done` runs on the GUI thread.
    static void open(std::int64_t bookID, const ReaderEnvironment& environment,
                     std::function<void(std::shared_ptr<ReaderSession>)> done, Opener opener = openWithDesktop);

    ReaderSession(std::int64_t bookID, std::string title, libraryfs::ReaderFiles::Readable readable,
                  std::shared_ptr<ReaderPage> page, ReaderEnvironment environment, Opener opener = openWithDesktop);
    // A session without a page or a library (a host shown on its own).
    explicit ReaderSession(std::int64_t bookID = 0);
    ~ReaderSession() override;

    const QUuid& id() const { return id_; }
    std::int64_t bookID() const { return bookID_; }
    const std::string& title() const { return title_; }
    QUrl fileURL() const { return QUrl::fromLocalFile(QString::fromStdString(readable_.path)); }
    const libraryfs::ReaderFiles::Readable& readable() const { return readable_; }
    const std::shared_ptr<ReaderPage>& page() const { return page_; }

    const Phase& phase() const { return phase_; }
    const std::vector<ReaderTOCEntry>& toc() const { return toc_; }
    const std::optional<std::string>& chapter() const { return chapter_; }
    const std::optional<std::string>& chapterHref() const { return chapterHref_; }
    double fraction() const { return fraction_; }
    double minutesLeftInChapter() const { return minutesLeft_; }
    const std::optional<PageNumbers>& pageInChapter() const { return pageInChapter_; }
    const std::optional<catalog::ReadingPosition>& unsaved() const { return unsaved_; }
    bool isSaving() const { return saving_; }

    // What the host's escape does; nothing until set.
    std::function<void()> onEscape = [] {};

    void handle(const ReaderMessage& message);
    // Saves the unsaved place now; `done` runs on the GUI thread once the store has answered (at once when there
    // is nothing to save).
    void saveNow(std::function<void()> done = {});
    // Saves the unsaved place and waits for the store, at most `limit`; answers whether it was stored.
    bool saveAndWait(std::chrono::milliseconds limit);

    std::string progressText(ReaderProgress progress, ReaderStyle::Flow flow) const;

    // The sessions still alive, in the order they were made.
    static std::vector<ReaderSession*> liveSessions();
    // Saves every live session's place, waiting at most `limit` for all of them.
    static void flushAll(std::chrono::milliseconds limit = quitFlushLimit);

    // Sets the initial place from a saved position (open's steps 6 and 7).
    void setSaved(double fraction, std::optional<std::string> chapter);

signals:
    void phaseChanged();
    void tocChanged();
    void chapterChanged();
    void chapterHrefChanged();
    void fractionChanged();
    void minutesLeftChanged();
    void pageInChapterChanged();

private:
    void remember(const ReaderMessage::Relocated& place);
    void store(catalog::ReadingPosition position, std::function<void(bool)> done);

    QUuid id_ = QUuid::createUuid();
    std::int64_t bookID_ = 0;
    std::string title_;
    libraryfs::ReaderFiles::Readable readable_;
    std::shared_ptr<ReaderPage> page_;
    ReaderEnvironment environment_;
    Opener opener_;

    Phase phase_;
    std::vector<ReaderTOCEntry> toc_;
    std::optional<std::string> chapter_;
    std::optional<std::string> chapterHref_;
    double fraction_ = 0;
    double minutesLeft_ = 0;
    std::optional<PageNumbers> pageInChapter_;
    std::optional<catalog::ReadingPosition> unsaved_;
    bool saving_ = false;
};

}  // namespace tomery::app
