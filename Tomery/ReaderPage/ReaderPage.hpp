#pragma once
// The web page in which the reader shows one book. It lives on an off-the-record profile of its own with the
// scheme server of its book, loads "tomery-reader://app/index.html", holds `open` and `setStyle` back until the
// page posts "ready" (in the order they were made; `goTo` goes at once), decodes the page's messages for its owner,
// keeps the main frame on the start page and frames on blob:, about:, data: and tomery-reader: addresses, opens no
// window, lets no request leave those schemes, and reports the end of its render process as a failure (without
// reloading). Calls are scripts whose every argument is JSON-encoded, so page data never becomes script.
//
// One spare page may be prepared while the app is quiet (`tickLoop`): after 2 s without running jobs or library
// scrolling, looked at every 0.5 s on the environment's clock; `make` hands it out. The loop holds the environment
// (the engine's stores) until `stopTickLoop`, which its owner calls before stopping the engine. GUI thread only.
#include "MessageRelay.hpp"
#include "ReaderEnvironment.hpp"
#include "ReaderMessage.hpp"
#include "ReaderServer.hpp"

#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <QJsonValue>
#include <QPointer>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QWebChannel;
class QWebEngineProfile;

namespace tomery::app {

class ReaderPage : public QWebEnginePage {
    Q_OBJECT
public:
    static const QUrl startURL;
    static const QString stoppedUnexpectedly;  // "The reader stopped unexpectedly."

    explicit ReaderPage(const ReaderEnvironment& environment);
    ~ReaderPage() override;

    // The spare page when there is one (and the warm-up starts again for the next), else a new one.
    static std::shared_ptr<ReaderPage> make(const ReaderEnvironment& environment);

    // Gives the book to the server at once and opens it in the page once ready.
    void open(const libraryfs::ReaderFiles::Readable& book, const std::optional<std::string>& location,
              double fraction, const ReaderStyle& style);
    void setStyle(const ReaderStyle& style);
    void goTo(const std::string& href);
    // Runs "await window.tomery.<name>(…)" with JSON-encoded arguments, now (page turns, scripted runs).
    void call(const QString& name, const QList<QJsonValue>& arguments = {});

    // Every decoded message but "ready".
    std::function<void(const ReaderMessage&)> onMessage = [](const ReaderMessage&) {};

    bool isReady() const { return ready_; }
    ReaderServer& server() const { return *server_; }
    // Requests refused because they left the allowed schemes, and navigations refused, in order.
    const QStringList& refusedRequests() const { return refused_; }
    const QStringList& refusedNavigations() const { return refusedNavigations_; }
    // The scripts run so far, in order.
    const QStringList& sentScripts() const { return sent_; }

    // Hands one message body to the page, as the relay does.
    void receive(const QVariant& body);

    // The warm-up loop: prepares one spare page when the app is quiet; `isBusy` answers on the GUI thread.
    static void tickLoop(const ReaderEnvironment& environment, std::function<bool()> isBusy);
    // The app's busy test for the loop: a running job (a failed read counts as one) or a library list scrolled
    // less than 0.2 s ago.
    static bool isAppBusy(catalog::JobStore& jobs);
    static void stopTickLoop();
    static bool hasSpare();
    static void dropSpare();

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;
    // The page's console goes to the log (category "org.quennet.tomery.reader", debug).
    void javaScriptConsoleMessage(JavaScriptConsoleMessageLevel level, const QString& message, int line,
                                  const QString& source) override;

private:
    ReaderPage(const ReaderEnvironment& environment, std::shared_ptr<ReaderServer> server);
    void whenReady(std::function<void()> call);
    void runScript(const QString& script);

    QWebEngineProfile* profile_;
    std::shared_ptr<ReaderServer> server_;
    MessageRelay* relay_;
    QWebChannel* channel_;
    bool ready_ = false;
    std::vector<std::function<void()>> whenReady_;
    QStringList refused_;
    QStringList refusedNavigations_;
    QStringList sent_;
};

// JSON text of a value, as a script argument.
QString scriptArgument(const QJsonValue& value);
// A profile that keeps nothing on disk, serves the reader's scheme with `server` and blocks every request on another
// scheme than tomery-reader:, blob:, data: and about: (recorded in `refused`).
QWebEngineProfile* makeReaderProfile(std::shared_ptr<ReaderServer> server, std::shared_ptr<catalog::Executor> workers,
                                     QStringList* refused, QObject* owner);

}  // namespace tomery::app
