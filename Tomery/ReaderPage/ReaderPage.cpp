/*
 * Runs the reader's web page in a profile of its own and carries calls into it and messages out of
 * it. Calls become script text; those that must wait are queued until the page posts "ready", and
 * messages come back through the web channel, are decoded and go to `onMessage`. Requests and
 * navigations are held to a short list of schemes. Beside this, a process-wide state keeps one
 * page loaded ahead, made by a timed loop once the app has been quiet, and make() hands it out and
 * starts the loop again.
 */
#include "ReaderPage.hpp"

#include "Tomery/Common/ScrollWatcher.hpp"
#include "ReaderLog.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QWebChannel>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>

namespace tomery::app {

namespace {

// Compares exactly, so callers pass the scheme in lower case. Requests and subframe navigations
// share this one list.
bool isFrameScheme(const QString& scheme) {
    return scheme == QLatin1String("blob") || scheme == QLatin1String("about") || scheme == QLatin1String("data") ||
           scheme == QLatin1String("tomery-reader");
}

// Lets no request leave the reader's own schemes.
class RequestGuard final : public QWebEngineUrlRequestInterceptor {
public:
    // The owner is both the guard's parent and the receiver of its queued notes. The list may be
    // null; otherwise it must live as long as the owner.
    RequestGuard(QStringList* refused, QObject* owner) : QWebEngineUrlRequestInterceptor(owner), refused_(refused), owner_(owner) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        if (isFrameScheme(info.requestUrl().scheme().toLower())) return;
        info.block(true);
        // Noted later from the owner's event loop, not in the middle of the request. Qt drops the
        // queued call if the owner is deleted first, so the list isn't written to after that.
        QMetaObject::invokeMethod(owner_, [refused = refused_, url = info.requestUrl().toString()] {
            if (refused) refused->append(url);
        }, Qt::QueuedConnection);
    }

private:
    QStringList* refused_;
    QObject* owner_;
};

// Read once from Qt's resources and kept; empty if the resource can't be opened.
QString webChannelScript() {
    static const QString source = [] {
        QFile file(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }();
    return source;
}

// The spare page and what the warm-up loop runs with.
struct Spare {
    std::shared_ptr<ReaderPage> page;
    std::optional<ReaderEnvironment> environment;
    std::function<bool()> isBusy;
    // Number of the loop in force. A tick carries the number it was scheduled with and ends when
    // the two differ, so a delay needs no cancelling.
    std::uint64_t generation = 0;
    // Clock time when the app was last seen busy, or when the loop began.
    double quietSince = 0;
};

Spare& spare() {
    static Spare state;
    return state;
}

std::shared_ptr<ReaderPage> newPage(const ReaderEnvironment& environment) {
    // Deleted from the event loop, after whatever signal is being handled. Once the application is closing down, the
    // last owner can go while Qt clears the queued events under their lock (a queued call holding a session), where
    // posting the deletion would wait on that lock for ever: the page is left to the process's end then.
    return std::shared_ptr<ReaderPage>(new ReaderPage(environment), [](ReaderPage* page) {
        if (!QCoreApplication::closingDown()) page->deleteLater();
    });
}

// Looks every half second and makes the spare after two quiet seconds. Begun at 10.0 with nothing
// busy, the tick at 12.0 makes it; if the tick at 11.0 finds the app busy, the count restarts
// there and the page comes at 13.0.
void scheduleTick(std::uint64_t generation) {
    auto& state = spare();
    if (!state.environment || !state.environment->clock) return;
    state.environment->clock->after(0.5, [generation] {
        auto& state = spare();
        if (generation != state.generation || !state.environment) return;
        const double now = state.environment->clock->now();
        if (state.isBusy && state.isBusy())
            state.quietSince = now;
        else if (now - state.quietSince >= 2.0 && !state.page)
            state.page = newPage(*state.environment);
        // The loop ends once there is a spare; make() starts it again after handing that page out.
        if (state.page) return;
        scheduleTick(generation);
    });
}

}  // namespace

const QUrl ReaderPage::startURL(QStringLiteral("tomery-reader://app/index.html"));
const QString ReaderPage::stoppedUnexpectedly = QStringLiteral("The reader stopped unexpectedly.");

// QJsonDocument wants an array or object at the top, hence the wrapping. JSON quoting also keeps
// quotes and line breaks in a text from ending the script's literal early.
QString scriptArgument(const QJsonValue& value) {
    // A JSON array of the one value, without its brackets.
    const QByteArray text = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return QString::fromUtf8(text.mid(1, text.size() - 2));
}

// The profile has no parent: the caller owns it and must delete it after the page that uses it.
// The scheme handler belongs to the profile.
QWebEngineProfile* makeReaderProfile(std::shared_ptr<ReaderServer> server, std::shared_ptr<catalog::Executor> workers,
                                     QStringList* refused, QObject* owner) {
    ReaderSchemeHandler::registerScheme();
    auto* profile = new QWebEngineProfile();  // no storage name: off the record
    profile->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile->setSpellCheckEnabled(false);
    profile->installUrlSchemeHandler(QByteArray(ReaderServer::scheme.data(), ReaderServer::scheme.size()),
                                     new ReaderSchemeHandler(std::move(server), std::move(workers), profile));
    // ReaderPage passes no owner, because its own object isn't constructed yet at that point, and
    // installs the guard in its constructor body.
    if (owner) profile->setUrlRequestInterceptor(new RequestGuard(refused, owner));
    return profile;
}

ReaderPage::ReaderPage(const ReaderEnvironment& environment)
    : ReaderPage(environment, std::make_shared<ReaderServer>(environment.resources)) {}

// The base is initialised first and gets a copy of the server pointer, so moving it into the
// member afterwards is in order. The new profile is then read back from the base, which doesn't
// take ownership of it.
ReaderPage::ReaderPage(const ReaderEnvironment& environment, std::shared_ptr<ReaderServer> server)
    : QWebEnginePage(makeReaderProfile(server, environment.workers, nullptr, nullptr)),
      profile_(profile()),
      server_(std::move(server)),
      relay_(new MessageRelay(this)),
      channel_(new QWebChannel(this)) {
    // Goes in before the load at the end, so the first request already passes through it.
    profile_->setUrlRequestInterceptor(new RequestGuard(&refused_, this));

    auto* s = settings();
    s->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    s->setAttribute(QWebEngineSettings::FullScreenSupportEnabled, false);
    s->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, true);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    s->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    s->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    s->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    s->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    s->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    s->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    s->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);

    // The channel's script and transport exist in the main frame's page world only.
    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("qwebchannel"));
    bridge.setSourceCode(webChannelScript());
    // Injected before the page's own scripts run, so they find the channel's classes when they
    // connect.
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(false);
    scripts().insert(bridge);
    // Registered before the load, so the object is there when the page asks the channel for it.
    channel_->registerObject(QStringLiteral("tomery"), relay_);
    setWebChannel(channel_, QWebEngineScript::MainWorld);

    QPointer<ReaderPage> self(this);
    relay_->receive = [self](const QVariant& body) {
        if (self) self->receive(body);
    };
    connect(this, &QWebEnginePage::renderProcessTerminated, this, [this](RenderProcessTerminationStatus, int) {
        // A dead render process can't post anything, so the failure is made here and takes the
        // same way out as one the page reports.
        onMessage(ReaderMessage{ReaderMessage::Failed{stoppedUnexpectedly.toStdString()}});
    });
    load(startURL);
}

// The deletion is only posted here. The base page is destroyed as soon as this body ends, before
// the event loop reaches the profile.
ReaderPage::~ReaderPage() {
    // The profile goes after its page.
    profile_->deleteLater();
}

// A spare was made with the loop's environment; the argument serves only when a new page has to be
// made.
std::shared_ptr<ReaderPage> ReaderPage::make(const ReaderEnvironment& environment) {
    auto& state = spare();
    if (state.page) {
        auto page = std::move(state.page);
        state.page.reset();
        // The slot must be empty by now, as tickLoop() schedules nothing while there is a spare.
        if (state.environment) tickLoop(*state.environment, state.isBusy);
        return page;
    }
    return newPage(environment);
}

void ReaderPage::open(const libraryfs::ReaderFiles::Readable& book, const std::optional<std::string>& location,
                      double fraction, const ReaderStyle& style) {
    // The server must have the book before the script goes out, and on a ready page that happens
    // within this call.
    server_->setBook(book);
    const auto& appearance = SystemAppearance::shared();
    // Built now, not when the call runs: a page that gets ready later opens with the appearance of
    // this moment. A missing location goes out as an empty text beside the fraction.
    QJsonObject options{{"location", QString::fromStdString(location.value_or(""))},
                        {"fraction", fraction},
                        {"style", style.pageValue(appearance.isDark(), appearance.reducesMotion())},
                        {"name", QString::fromStdString(ReaderServer::announcedName(book))},
                        {"format", QString::fromStdString(book.format)}};
    whenReady([this, options] { call(QStringLiteral("open"), {options}); });
}

void ReaderPage::setStyle(const ReaderStyle& style) {
    const auto& appearance = SystemAppearance::shared();
    const QJsonObject value = style.pageValue(appearance.isDark(), appearance.reducesMotion());
    whenReady([this, value] { call(QStringLiteral("setStyle"), {value}); });
}

// Sent at once without waiting for "ready", so it is for a page that already has its book.
void ReaderPage::goTo(const std::string& href) { call(QStringLiteral("goTo"), {QString::fromStdString(href)}); }

void ReaderPage::call(const QString& name, const QList<QJsonValue>& arguments) {
    QStringList encoded;
    for (const QJsonValue& argument : arguments) encoded << scriptArgument(argument);
    // arg() with two texts fills both places in one pass, so a percent sign in an argument, as in
    // "ch%201.xhtml", isn't taken for a place marker.
    runScript(QStringLiteral("window.tomery.%1(%2)").arg(name, encoded.join(QStringLiteral(", "))));
}

// Keeps each script in the order sent, then runs it in the world where the page's own scripts
// live.
void ReaderPage::runScript(const QString& script) {
    sent_ << script;
    runJavaScript(script, QWebEngineScript::MainWorld);
}

// Runs the call within this one if the page is ready, else queues it; queued calls run in the
// order they came.
void ReaderPage::whenReady(std::function<void()> call) {
    if (ready_) return call();
    whenReady_.push_back(std::move(call));
}

void ReaderPage::receive(const QVariant& body) {
    auto message = ReaderMessage::decode(body);
    if (!message) return;
    if (std::holds_alternative<ReaderMessage::Ready>(message->value)) {
        ready_ = true;
        // The flag is set and the list moved out before the calls run, so one that uses
        // whenReady() again runs at once instead of growing the list being walked. A second
        // "ready" finds nothing queued.
        auto calls = std::move(whenReady_);
        whenReady_.clear();
        for (auto& call : calls) call();
        return;
    }
    onMessage(*message);
}

// The main frame may load the start page alone, so a link in a book can't replace the reader. Both
// addresses are fully encoded so that spelling doesn't make them differ. Subframes may go to the
// listed schemes.
bool ReaderPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) {
    const bool allowed = isMainFrame ? url.toString(QUrl::FullyEncoded) == startURL.toString(QUrl::FullyEncoded)
                                     : isFrameScheme(url.scheme().toLower());
    if (!allowed) refusedNavigations_ << url.toString();
    return allowed;
}

// With no page returned, a request for a new window or tab opens nothing.
QWebEnginePage* ReaderPage::createWindow(WebWindowType) { return nullptr; }

void ReaderPage::javaScriptConsoleMessage(JavaScriptConsoleMessageLevel, const QString& message, int line,
                                          const QString& source) {
    qCDebug(readerLog).noquote() << source << line << message;
}

// Stores the environment and the busy test even when no tick follows, because make() restarts the
// loop from them. Raising the generation ends an earlier loop at its next tick, so two never run
// side by side.
void ReaderPage::tickLoop(const ReaderEnvironment& environment, std::function<bool()> isBusy) {
    auto& state = spare();
    state.environment = environment;
    state.isBusy = std::move(isBusy);
    const std::uint64_t generation = ++state.generation;
    if (state.page || !environment.clock) return;
    state.quietSince = environment.clock->now();
    scheduleTick(generation);
}

bool ReaderPage::isAppBusy(catalog::JobStore& jobs) {
    const auto running = jobs.isRunning();
    // An answer the store couldn't give counts as busy, so the warm-up waits when in doubt.
    return !running || *running || ScrollWatcher::isBusy();
}

// A tick still pending finds another generation and ends. A spare already made stays until it is
// taken or dropped, and with the environment gone make() no longer restarts the loop.
void ReaderPage::stopTickLoop() {
    auto& state = spare();
    ++state.generation;
    state.environment.reset();
    state.isBusy = {};
}
bool ReaderPage::hasSpare() { return static_cast<bool>(spare().page); }
// The page is released through its deleter. This doesn't restart a loop that ended when the spare
// was made.
void ReaderPage::dropSpare() { spare().page.reset(); }

}  // namespace tomery::app
