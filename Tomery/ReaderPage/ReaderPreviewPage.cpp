/*
 * Keeps a sample page styled the way the settings currently stand. Setting a style turns it into
 * the page's JSON at once; that value either waits in a single slot until loading ends or goes
 * straight to the script call.
 */
#include "ReaderPreviewPage.hpp"

#include "ReaderPage.hpp"

#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineSettings>

namespace tomery::app {

const QUrl ReaderPreviewPage::previewURL(QStringLiteral("tomery-reader://app/preview.html"));

// The profile is made without an owner and read back through profile(), because the base class is
// constructed before any member.
ReaderPreviewPage::ReaderPreviewPage(const ReaderEnvironment& environment, QObject* parent)
    : QWebEnginePage(makeReaderProfile(std::make_shared<ReaderServer>(environment.resources), environment.workers,
                                       nullptr, nullptr),
                     parent),
      profile_(profile()) {
    settings()->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    connect(this, &QWebEnginePage::loadFinished, this, [this](bool) {
        ready_ = true;
        if (pending_) {
            // Moving from an optional leaves it engaged, so without the reset a second
            // loadFinished would apply a moved-from object.
            const QJsonObject value = std::move(*pending_);
            pending_.reset();
            apply(value);
        }
    });
    load(previewURL);
}

// Deferred because the base page, destroyed after this body, still uses the profile.
ReaderPreviewPage::~ReaderPreviewPage() { profile_->deleteLater(); }

void ReaderPreviewPage::setStyle(const ReaderStyle& style) {
    const auto& appearance = SystemAppearance::shared();
    QJsonObject value = style.pageValue(appearance.isDark(), appearance.reducesMotion());
    if (!ready_) {
        pending_ = std::move(value);
        return;
    }
    apply(value);
}

void ReaderPreviewPage::apply(const QJsonObject& value) {
    runJavaScript(QStringLiteral("window.preview.setStyle(%1)").arg(scriptArgument(value)), QWebEngineScript::MainWorld);
}

bool ReaderPreviewPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool) {
    return url.isValid() && url.toString(QUrl::FullyEncoded) == previewURL.toString(QUrl::FullyEncoded);
}

}  // namespace tomery::app
