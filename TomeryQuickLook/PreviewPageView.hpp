#pragma once
// A web view that shows one preview page and nothing else: the page and its cover come from memory through the
// "cid" scheme ("cid:cover" is the cover's bytes), JavaScript is off, every other request is refused, nothing is
// stored on disk and no link leaves the page. Each request the view is asked for is recorded for a look.
#include "TomeryQuickLook/BookPreview.hpp"

#include <QStringList>
#include <QUrl>
#include <QWebEngineView>

#include <optional>
#include <string>

class QWebEngineProfile;

namespace tomery::quicklook {

class PreviewPageView : public QWebEngineView {
    Q_OBJECT
public:
    // Where the view loads the page from.
    static const QUrl pageURL;

    explicit PreviewPageView(QWidget* parent = nullptr);
    ~PreviewPageView() override;

    // Shows the preview's page with its cover.
    void showPreview(const BookPreview& preview);
    // Shows these page bytes, serving the cover's bytes as "cid:cover".
    void showPage(std::string html, std::optional<BookPreview::Cover> cover);

    const std::string& pageHTML() const { return html_; }
    // Every "cid" address asked for, in order, and every other request, refused.
    const QStringList& servedRequests() const { return served_; }
    const QStringList& refusedRequests() const { return refused_; }

    // Makes the "cid" scheme known to the web engine; done before the first profile exists.
    static void registerScheme();

private:
    friend class AttachmentHandler;
    friend class RequestGuard;

    QWebEngineProfile* profile_ = nullptr;
    std::string html_;
    std::optional<BookPreview::Cover> cover_;
    QStringList served_;
    QStringList refused_;
};

}  // namespace tomery::quicklook
