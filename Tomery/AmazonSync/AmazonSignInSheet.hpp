#pragma once
// The sheet in which the person signs in to Amazon on Amazon's own page. Its web view runs on a private
// (off-the-record) profile made for the sheet and gone with it. When a navigation ends on the start page's host
// outside the sign-in pages ("/ap/"), the sheet takes that host's cookies (and its parent domains') and the page's
// user agent, has the Amazon sync check them with one library request, saves them as the session and closes. A
// launch that is not a person's then prints "amazon_signed_in cookies=N". The session goes only to the sync (and so
// to the keyring): never to a log, a label or a file. GUI thread only.
#include "Tomery/Common/LaunchOptions.hpp"
#include "Tomery/Common/SettingsContext.hpp"

#include "Catalog/Settings/AmazonStore.hpp"
#include "LibraryFS/Engine/AmazonCredentials.hpp"

#include <QDialog>
#include <QLabel>
#include <QNetworkCookie>
#include <QPushButton>
#include <QUrl>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QWebEngineProfile;

namespace tomery::app {

// The sheet's web view: loads the start page on its own profile, keeps the profile's cookies as the cookie store
// announces them (keyed by name, domain and path, in the order first seen), and reports each new set of the start
// host's cookies once.
class AmazonWebView : public QWebEngineView {
    Q_OBJECT
public:
    using Landed = std::function<void(std::vector<libraryfs::StoredCookie>, std::optional<std::string>)>;

    AmazonWebView(QUrl start, QWebEngineProfile* profile, QWidget* parent = nullptr);

    // Whether a finished navigation at the address is a landing: the start host (letter case aside), outside "/ap/".
    static bool isLanding(const QUrl& start, const QUrl& at);
    // The cookies for the host and its parent domains, in the given order.
    static std::vector<libraryfs::StoredCookie> kept(const std::vector<libraryfs::StoredCookie>& cookies,
                                                      const std::string& host);
    // "name=value" of each cookie.
    static std::set<std::string> texts(const std::vector<libraryfs::StoredCookie>& cookies);

    void setLanded(Landed landed) { landed_ = std::move(landed); }
    // Takes the cookies and the user agent again when the page is a landing, reporting them unless their set is
    // `reportedBefore`.
    void collectAgain(std::set<std::string> reportedBefore);

    const QUrl& start() const { return start_; }
    // Every cookie of the profile, as announced.
    std::vector<libraryfs::StoredCookie> cookies() const;

private:
    void finished(bool ok);
    void collect();

    QUrl start_;
    Landed landed_;
    std::set<std::string> reported_;
    std::vector<QNetworkCookie> cookies_;
};

class AmazonSignInSheet : public QDialog {
    Q_OBJECT
public:
    enum class State { failed, waiting, checking };

    static constexpr int width = 680;
    static constexpr int height = 620;

    AmazonSignInSheet(SettingsContext context, catalog::AmazonStore store, QWidget* parent = nullptr);
    ~AmazonSignInSheet() override;

    // The first page of this launch: the store's web reader in a person's launch; the loopback Amazon server of a
    // launch on a data directory; else none.
    static std::optional<std::string> startURL(const LaunchOptions& options, catalog::AmazonStore store);

    // The web view's report: checks the cookies and, when they read the library, saves them and closes.
    void check(std::vector<libraryfs::StoredCookie> cookies, std::optional<std::string> userAgent);

    State state() const { return state_; }
    QString statusText() const;
    QLabel* status() const { return status_; }
    QLabel* unreachable() const { return unreachable_; }
    AmazonWebView* webView() const { return web_; }
    QPushButton* cancelButton() const { return cancel_; }

    // Cancel and Escape: closes; a check still running goes on and, when it succeeds, saves the session.
    void reject() override;

signals:
    void stateChanged();

private:
    void setState(State state, QString failure = {});
    void finish(bool ok, std::optional<libraryfs::AmazonSyncFailure> failure);

    SettingsContext context_;
    catalog::AmazonStore store_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    State state_ = State::waiting;
    QString failure_;
    std::set<std::string> checking_;  // the set being checked
    QWebEngineProfile* profile_ = nullptr;
    AmazonWebView* web_ = nullptr;
    QLabel* unreachable_ = nullptr;
    QLabel* status_;
    QPushButton* cancel_;
};

}  // namespace tomery::app
