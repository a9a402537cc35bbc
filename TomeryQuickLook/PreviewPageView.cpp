/*
 * Shows a single HTML page held in memory by giving the web engine a private address scheme to
 * load it from. showPage stores the page and cover in the view and then loads the page address;
 * the engine's requests come back to a handler that answers from those two members. A separate
 * interceptor sees requests first and blocks those of other schemes or methods. The constructor
 * wires these parts to a profile before the page is made, and the scheme must be registered before
 * that profile exists.
 */
#include "TomeryQuickLook/PreviewPageView.hpp"

#include <QBuffer>
#include <QCoreApplication>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace tomery::quicklook {

namespace {

const QByteArray scheme = QByteArrayLiteral("cid");

// Follows no link and opens no window: the page it was given is all it shows.
class PreviewPage : public QWebEnginePage {
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    // Accepts just the view's own load of the page address in the main frame. A clicked link has
    // another address and a frame inside the page is not the main frame, so both are turned down.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override {
        return isMainFrame && url == PreviewPageView::pageURL;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }
};

}  // namespace

// Serves the page and its cover from the view's memory.
class AttachmentHandler : public QWebEngineUrlSchemeHandler {
public:
    explicit AttachmentHandler(PreviewPageView& view) : QWebEngineUrlSchemeHandler(&view), view_(view) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        const QUrl url = job->requestUrl();
        // Recorded before any check, so the list also holds requests that go on to fail, such as
        // one for a cover the preview doesn't have.
        view_.served_ << url.toString();
        if (job->requestMethod() != "GET") return job->fail(QWebEngineUrlRequestJob::RequestDenied);
        if (url == PreviewPageView::pageURL)
            return reply(job, "text/html", view_.html_);
        // For "cid:cover" the path is "cover". Without a cover the request falls through to the
        // not-found answer below.
        if (url.path() == QString::fromUtf8(BookPreview::coverAttachment.data(),
                                            static_cast<qsizetype>(BookPreview::coverAttachment.size())) &&
            view_.cover_)
            return reply(job, QByteArray::fromStdString(view_.cover_->mimeType), view_.cover_->data);
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
    }

private:
    static void reply(QWebEngineUrlRequestJob* job, const QByteArray& type, const std::string& bytes) {
        // The engine reads the device after this function has returned, so the buffer belongs to
        // the job and lives as long as it does. setData copies the bytes, so a later showPage can
        // replace the view's strings while a reply is still being read.
        auto* buffer = new QBuffer(job);
        buffer->setData(bytes.data(), static_cast<qsizetype>(bytes.size()));
        buffer->open(QIODevice::ReadOnly);
        job->reply(type, buffer);
    }

    PreviewPageView& view_;
};

// Refuses every request that is not for the view's own scheme.
class RequestGuard : public QWebEngineUrlRequestInterceptor {
public:
    explicit RequestGuard(PreviewPageView& view) : QWebEngineUrlRequestInterceptor(&view), view_(view) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        // Both conditions must hold: a "cid" request with another method is blocked here as well.
        if (info.requestUrl().scheme().toLatin1() == scheme && info.requestMethod() == "GET") return;
        info.block(true);
        // Called on the engine's IO thread: the record is made on the view's thread.
        QMetaObject::invokeMethod(&view_, [view = &view_, url = info.requestUrl().toString()] {
            view->refused_ << url;
        }, Qt::QueuedConnection);
    }

private:
    PreviewPageView& view_;
};

const QUrl PreviewPageView::pageURL(QStringLiteral("cid:page"));

void PreviewPageView::registerScheme() {
    // The static's initialiser runs once, so the startup function and each constructor can call
    // this freely while the engine sees one registration.
    static const bool registered = [] {
        QWebEngineUrlScheme attachments(scheme);
        // Path syntax means an address has no host or port: all that follows "cid:" is the path,
        // which the handler compares with the cover's name.
        attachments.setSyntax(QWebEngineUrlScheme::Syntax::Path);
        attachments.setFlags(QWebEngineUrlScheme::SecureScheme);
        QWebEngineUrlScheme::registerScheme(attachments);
        return true;
    }();
    (void)registered;
}

namespace {
void registerPreviewScheme() { PreviewPageView::registerScheme(); }
}  // namespace

// Before any profile is made, whichever program shows a preview.
Q_COREAPP_STARTUP_FUNCTION(registerPreviewScheme)

PreviewPageView::PreviewPageView(QWidget* parent) : QWebEngineView(parent) {
    // Changes nothing if the startup function has already registered the scheme.
    registerScheme();
    profile_ = new QWebEngineProfile(this);  // off the record: nothing is kept on disk
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    profile_->installUrlSchemeHandler(scheme, new AttachmentHandler(*this));
    profile_->setUrlRequestInterceptor(new RequestGuard(*this));

    // The view owns both page and profile and would delete its children in the order they were
    // made, profile first. A page must not outlive its profile, so the destructor deletes the page
    // itself.
    auto* page = new PreviewPage(profile_, this);
    auto* settings = page->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::AutoLoadIconsForPage, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    // A failed load then leaves the view without the engine's own error page.
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    setPage(page);
    setContextMenuPolicy(Qt::NoContextMenu);
}

// The page goes before its profile.
PreviewPageView::~PreviewPageView() { delete page(); }

void PreviewPageView::showPreview(const BookPreview& preview) { showPage(preview.html(), preview.cover); }

void PreviewPageView::showPage(std::string html, std::optional<BookPreview::Cover> cover) {
    // Both members are set before the load starts, because the handler reads them when the
    // requests arrive.
    html_ = std::move(html);
    cover_ = std::move(cover);
    load(pageURL);
}

}  // namespace tomery::quicklook
