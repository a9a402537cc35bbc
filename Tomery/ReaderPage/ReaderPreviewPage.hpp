#pragma once
// The live style preview of the reader's settings: "tomery-reader://app/preview.html" on an off-the-record profile
// with a scheme server that never has a book. Styles given before the page has loaded wait; only the last one is
// applied once it has. The page may go nowhere else. GUI thread only.
#include "ReaderEnvironment.hpp"
#include "ReaderServer.hpp"

#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <QJsonObject>
#include <QStringList>
#include <QUrl>
#include <QWebEnginePage>

#include <optional>

namespace tomery::app {

class ReaderPreviewPage : public QWebEnginePage {
    Q_OBJECT
public:
    static const QUrl previewURL;

    explicit ReaderPreviewPage(const ReaderEnvironment& environment, QObject* parent = nullptr);
    ~ReaderPreviewPage() override;

    void setStyle(const ReaderStyle& style);
    bool isReady() const { return ready_; }
    const std::optional<QJsonObject>& pending() const { return pending_; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    void apply(const QJsonObject& value);

    QWebEngineProfile* profile_;
    bool ready_ = false;
    std::optional<QJsonObject> pending_;
    QStringList refused_;
};

}  // namespace tomery::app
