/*
 * Lets the user sign in on Amazon's page in an embedded browser and turns the resulting cookies
 * into a saved session. The web view mirrors the profile's cookie store; when a load ends on the
 * start host outside the sign-in paths, it hands over the matching cookies and the browser's user
 * agent. The sheet checks them on a worker, saves them if they work and then closes, or shows why
 * not and keeps the page open. Sets that arrive during a check are dropped, so each unsuccessful
 * check ends by asking the view to look again.
 */
#include "AmazonSignInSheet.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Engine/AmazonSyncError.hpp"

#include <QFrame>
#include <QHBoxLayout>
#include <QPointer>
#include <QVBoxLayout>
#include <QWebEngineCookieStore>
#include <QWebEnginePage>
#include <QWebEngineProfile>

#include <algorithm>

namespace tomery::app {

using libraryfs::StoredCookie;

namespace {

StoredCookie stored(const QNetworkCookie& cookie) {
    StoredCookie c;
    c.name = cookie.name().toStdString();
    c.value = cookie.value().toStdString();
    c.domain = cookie.domain().toStdString();
    c.path = cookie.path().toStdString();
    // A session cookie has no expiry date, so expires is left as it was initialised; otherwise it
    // is in seconds since the epoch.
    if (!cookie.isSessionCookie()) c.expires = static_cast<double>(cookie.expirationDate().toSecsSinceEpoch());
    c.secure = cookie.isSecure();
    return c;
}

}  // namespace

AmazonWebView::AmazonWebView(QUrl start, QWebEngineProfile* profile, QWidget* parent)
    : QWebEngineView(parent), start_(std::move(start)) {
    // The view is given a page on the passed profile, because its own default page would use the
    // shared default profile and its cookies.
    setPage(new QWebEnginePage(profile, this));
    auto* store = profile->cookieStore();
    connect(store, &QWebEngineCookieStore::cookieAdded, this, [this](const QNetworkCookie& cookie) {
        // The identifier is name, domain and path, so a new value for a known cookie overwrites
        // its entry instead of adding a second one.
        const auto same = std::find_if(cookies_.begin(), cookies_.end(),
                                       [&](const QNetworkCookie& c) { return c.hasSameIdentifier(cookie); });
        if (same != cookies_.end())
            *same = cookie;
        else
            cookies_.push_back(cookie);
    });
    connect(store, &QWebEngineCookieStore::cookieRemoved, this, [this](const QNetworkCookie& cookie) {
        // A replaced cookie may be announced gone after its successor came: only that value goes.
        std::erase_if(cookies_, [&](const QNetworkCookie& c) {
            // If value "a" is replaced by "b" and the removal of "a" is announced last, the entry
            // already holds "b" and stays.
            return c.hasSameIdentifier(cookie) && c.value() == cookie.value();
        });
    });
    connect(this, &QWebEngineView::loadFinished, this, &AmazonWebView::finished);
    // Loading starts after the connections, so no cookie or finished load of this page is missed.
    load(start_);
}

// Landing means being back on the exact start host, with no "/ap/" in the path: "/ap/signin" on
// that host is still signing in, "/library" has landed. Another subdomain does not count. Both
// hosts are compared encoded and in lower case, so spelling differences don't matter.
bool AmazonWebView::isLanding(const QUrl& start, const QUrl& at) {
    if (!at.isValid() || at.host().isEmpty() || start.host().isEmpty()) return false;
    if (at.host(QUrl::FullyEncoded).toLower() != start.host(QUrl::FullyEncoded).toLower()) return false;
    return !at.path(QUrl::FullyEncoded).toLower().contains("/ap/");
}

std::vector<StoredCookie> AmazonWebView::kept(const std::vector<StoredCookie>& cookies, const std::string& host) {
    std::vector<StoredCookie> result;
    for (const auto& cookie : cookies)
        if (cookie.matches(host)) result.push_back(cookie);
    return result;
}

// Only name and value make up the fingerprint: a new expiry date alone does not make a set look
// new, while a changed value does.
std::set<std::string> AmazonWebView::texts(const std::vector<StoredCookie>& cookies) {
    std::set<std::string> result;
    for (const auto& cookie : cookies) result.insert(cookie.name + "=" + cookie.value);
    return result;
}

std::vector<StoredCookie> AmazonWebView::cookies() const {
    std::vector<StoredCookie> result;
    for (const auto& cookie : cookies_) result.push_back(stored(cookie));
    return result;
}

void AmazonWebView::finished(bool ok) {
    // Failed loads and the pages in between are passed over; a later load gets its own call.
    if (!ok || !isLanding(start_, url())) return;
    collect();
}

// Winds the memory back to the set that was really checked. A newer set that was reported but
// dropped then differs from it and is reported again, while an unchanged one stays quiet, so a
// failed check does not repeat itself endlessly.
void AmazonWebView::collectAgain(std::set<std::string> reportedBefore) {
    reported_ = std::move(reportedBefore);
    if (isLanding(start_, url())) collect();
}

void AmazonWebView::collect() {
    // The cookie store has announced the landing's cookies by the time the page answers.
    QPointer<AmazonWebView> self(this);
    // The answer arrives later, when the view may be gone, hence the guarded pointer. Cookies are
    // read in the callback, not before it.
    page()->runJavaScript("navigator.userAgent", [self](const QVariant& result) {
        if (!self) return;
        std::optional<std::string> agent;
        // Anything but a string leaves the agent empty, and the cookies are still reported.
        if (result.typeId() == QMetaType::QString) agent = result.toString().toStdString();
        auto kept = AmazonWebView::kept(self->cookies(), self->start_.host().toStdString());
        auto set = texts(kept);
        // Reloading or browsing on with the same cookies does not start another check.
        if (set == self->reported_) return;
        self->reported_ = std::move(set);
        if (self->landed_) self->landed_(std::move(kept), std::move(agent));
    });
}

// A launch that is not ordinary gets only its loopback override; without one the sheet shows a
// notice in place of the page.
std::optional<std::string> AmazonSignInSheet::startURL(const LaunchOptions& options, catalog::AmazonStore store) {
    if (options.isOrdinary()) return catalog::readerURL(store);
    return options.loopbackOverrideURL();
}

AmazonSignInSheet::AmazonSignInSheet(SettingsContext context, catalog::AmazonStore store, QWidget* parent)
    : QDialog(parent), context_(std::move(context)), store_(store) {
    setObjectName("amazon-sign-in");
    setWindowTitle("Sign In to Amazon");
    setWindowModality(Qt::WindowModal);
    setFixedSize(width, height);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(18, 18, 18, 18);
    column->setSpacing(10);

    auto* headline = plainLabel("Sign In to Amazon", this);
    auto bold = headline->font();
    bold.setBold(true);
    headline->setFont(bold);
    column->addWidget(headline);
    auto* explanation = secondaryLabel("This is Amazon\u2019s own page. Type your details there, not into Tomery. When "
                                       "you\u2019re signed in, Tomery checks it can read your library, keeps the "
                                       "sign-in in your keyring, and closes this.",
                                       this, true);
    explanation->setWordWrap(true);
    column->addWidget(explanation);

    auto* area = new QFrame(this);
    area->setObjectName("amazon-web-area");
    area->setMinimumSize(600, 460);
    area->setStyleSheet("#amazon-web-area { border: 1px solid rgba(128, 128, 128, 77); }");
    auto* inside = new QVBoxLayout(area);
    inside->setContentsMargins(1, 1, 1, 1);
    if (const auto start = startURL(LaunchOptions::current(), store_)) {
        profile_ = new QWebEngineProfile(this);  // no storage name: off the record, gone with the sheet
        web_ = new AmazonWebView(QUrl(qs(*start)), profile_, area);
        // The view is already loading, but the load completes asynchronously, so the callback is
        // in place before a landing can be reported.
        web_->setLanded([this](std::vector<StoredCookie> cookies, std::optional<std::string> agent) {
            check(std::move(cookies), std::move(agent));
        });
        inside->addWidget(web_);
    } else {
        unreachable_ = secondaryLabel("This launch can\u2019t reach Amazon.", area, false);
        unreachable_->setAlignment(Qt::AlignCenter);
        WalkTargets::label(unreachable_, "Amazon sign-in: This launch can\u2019t reach Amazon.");
        inside->addWidget(unreachable_);
    }
    column->addWidget(area, 1);

    auto* row = new QHBoxLayout();
    status_ = secondaryLabel({}, this, true);
    row->addWidget(status_, 0, Qt::AlignVCenter);
    row->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    cancel_->setAutoDefault(false);
    WalkTargets::label(cancel_, "Amazon: Cancel");
    connect(cancel_, &QPushButton::clicked, this, &AmazonSignInSheet::reject);
    row->addWidget(cancel_, 0, Qt::AlignVCenter);
    column->addLayout(row);
    // Comes last because it writes to status_.
    setState(State::waiting);
}

// Both are children of the sheet, but they are deleted by hand to fix the order; a deleted child
// leaves its parent's list, so it is not deleted twice.
AmazonSignInSheet::~AmazonSignInSheet() {
    *alive_ = false;
    // The page goes before its profile.
    delete web_;
    delete profile_;
}

QString AmazonSignInSheet::statusText() const {
    switch (state_) {
        case State::waiting: return "Waiting for you to sign in\u2026";
        case State::checking: return "Checking your library\u2026";
        case State::failed: break;
    }
    return failure_;
}

// The state and failure are stored before the label is set, since statusText() reads both.
void AmazonSignInSheet::setState(State state, QString failure) {
    state_ = state;
    failure_ = std::move(failure);
    status_->setText(statusText());
    WalkTargets::label(status_, "Amazon sign-in: " + statusText());
    emit stateChanged();
}

void AmazonSignInSheet::reject() {
    // A check still running goes on without the sheet: it still saves the session when it succeeds.
    *alive_ = false;
    // Cancel is connected here, and QDialog also calls this for Escape, so both ways out clear the
    // flag.
    QDialog::reject();
}

void AmazonSignInSheet::check(std::vector<StoredCookie> cookies, std::optional<std::string> userAgent) {
    if (!context_.engine || !context_.workers || !context_.gui) return;
    const auto amazon = context_.engine->amazon();
    // One check runs at a time, and a set that arrives meanwhile is dropped here; finish() makes
    // up for it.
    if (!amazon || state_ == State::checking || cookies.empty()) return;
    // Taken before the cookies are moved into the credentials below; finish() needs it to tell a
    // newer set from this one.
    checking_ = AmazonWebView::texts(cookies);
    setState(State::checking);
    const libraryfs::AmazonCredentials credentials{std::move(cookies), std::move(userAgent)};
    const auto gui = context_.gui;
    const auto alive = alive_;
    const auto count = credentials.cookies.size();
    // Printed once the session is saved, whether or not the sheet is still there.
    std::function<void(const std::string&)> print;
    // The callback is copied out of the context because it may run after the sheet has gone.
    if (!LaunchOptions::current().isOrdinary()) print = context_.printResult;
    QPointer<AmazonSignInSheet> self(this);
    // The sheet is reached only on the GUI thread, through `self` and while it has not been closed.
    const auto answer = [gui, alive, self](bool ok, std::optional<libraryfs::AmazonSyncFailure> failure) {
        gui->post([alive, self, ok, failure = std::move(failure)] {
            if (*alive && self) self->finish(ok, failure);
        });
    };
    // The job captures copies and never the sheet itself, so it can outlive it. Nothing is saved
    // until the check has passed, and a failure of either step ends the job with its error.
    context_.workers->post([amazon, credentials, store = store_, gui, print, count, answer] {
        auto checked = amazon->checkSignIn(credentials, store);
        if (!checked) return answer(false, checked.error());
        auto saved = amazon->signIn(credentials);
        if (!saved) return answer(false, saved.error());
        gui->post([print, count] {
            if (print) print("amazon_signed_in cookies=" + std::to_string(count));
        });
        answer(true, std::nullopt);
    });
}

void AmazonSignInSheet::finish(bool ok, std::optional<libraryfs::AmazonSyncFailure> failure) {
    if (ok) {
        accept();
        return;
    }
    // An expired session is taken as not signed in yet, so the sheet goes back to waiting without
    // an error.
    if (failure && failure->amazon && failure->amazon->kind == libraryfs::AmazonSyncError::Kind::expired)
        setState(State::waiting);
    else
        setState(State::failed, qs(failure ? failure->message : std::string()) + ". Sign in on the page, or Cancel.");
    // A set that came while this one was checked was dropped: look again, so it is checked too.
    if (web_) web_->collectAgain(checking_);
}

}  // namespace tomery::app
