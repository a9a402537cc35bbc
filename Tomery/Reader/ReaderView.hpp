#pragma once
// The reading surface of one session: the page's web view, covered (never taken out of the layout) while the book
// loads or has failed; a small spinner once 0.1 s of loading have passed; the failure screen with "Open with Default
// App"; the bottom line of page buttons, chapter, progress bar and progress text; Ctrl++, Ctrl+=, Ctrl+- and Ctrl+0
// for the text size; and the restyling of the page: once per changed style preference and once per flip of the
// desktop's dark appearance, never for an unchanged value. The window turns dark while the page colour in use is
// dark. Escape outside the page runs the session's `onEscape`. GUI thread only.
#include "Tomery/ReaderSession/ReaderSession.hpp"
#include "Tomery/ReaderSession/ReaderStyleStorage.hpp"

#include <QPalette>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QProgressBar;
class QPushButton;
class QToolButton;
class QWebEngineView;

namespace tomery::app {

class ElidedLabel;

class ReaderView : public QWidget {
    Q_OBJECT
public:
    // Opens a file in its default application.
    using OpenFile = std::function<void(const QUrl&)>;

    ReaderView(std::shared_ptr<ReaderSession> session, platform::PreferenceStore& preferences,
               OpenFile openFile = {}, QWidget* parent = nullptr);
    ~ReaderView() override;

    // Whether the page colour of the theme in use is dark (luminance below 0.18); a colour text that is not a
    // colour is not.
    static bool prefersDark(const ReaderStyle& style, bool isDark);
    // "Tomery can’t read this book" under a closed book, in a column callers may add to.
    static QWidget* makeCannotReadScreen(QWidget* parent);

    const std::shared_ptr<ReaderSession>& session() const { return session_; }
    ReaderStyleStorage& storage() { return storage_; }
    QWebEngineView* webView() const { return webView_; }
    QWidget* cover() const { return cover_; }
    QProgressBar* spinner() const { return spinner_; }
    QWidget* failure() const { return failure_; }
    QLabel* failureText() const { return failureText_; }
    QPushButton* openWithDefaultApp() const { return openDefault_; }
    QToolButton* previousPage() const { return previous_; }
    QToolButton* nextPage() const { return next_; }
    QLabel* chapter() const;
    QProgressBar* progress() const { return progress_; }
    QLabel* progressText() const { return progressText_; }
    bool showsSpinner() const { return showsSpinner_; }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    void followPhase();
    void followPlace();
    void restyle();
    void applyColourScheme();

    std::shared_ptr<ReaderSession> session_;
    platform::PreferenceStore& preferences_;
    ReaderStyleStorage storage_;
    OpenFile openFile_;
    QWebEngineView* webView_ = nullptr;
    QWidget* cover_;
    QProgressBar* spinner_;
    QWidget* failure_;
    QLabel* failureText_;
    QPushButton* openDefault_;
    QWidget* footer_ = nullptr;
    QToolButton* previous_;
    QToolButton* next_;
    ElidedLabel* chapter_;
    QProgressBar* progress_;
    QLabel* progressText_;
    bool showsSpinner_ = false;
    bool spinnerStarted_ = false;
    // The window whose palette this view darkened, and the palette it had.
    QPointer<QWidget> darkened_;
    QPalette before_;
};

}  // namespace tomery::app
