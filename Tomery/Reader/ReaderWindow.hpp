#pragma once
// A window that reads one book: it opens a session of its own for the book id (no retry), shows the contents beside
// the reading surface in a splitter, the title and chapter and the appearance button in its toolbar, and "Tomery
// can’t read this book" when no session could be opened. Closing it saves the reading place at once. In full screen
// with "Hide the toolbar in full screen" on, the toolbar shows only while the pointer is at the top edge. The
// window's Escape does nothing. GUI thread only.
#include "ReaderView.hpp"

#include "Tomery/ReaderPage/ReaderEnvironment.hpp"

#include <QMainWindow>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QSplitter;
class QToolBar;

namespace tomery::app {

class ReaderAppearanceButton;
class ReaderContents;
class ReaderTitle;

class ReaderWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Setup {
        std::optional<std::int64_t> bookID;
        // None: no library is open and the window stays empty.
        std::optional<ReaderEnvironment> environment;
        platform::PreferenceStore* preferences = nullptr;
        // Opens the settings window (or brings it forward).
        std::function<void()> openSettings;
        // Opens a file in its default application; none: the desktop's.
        ReaderView::OpenFile openFile;
    };

    explicit ReaderWindow(Setup setup, QWidget* parent = nullptr);

    const std::shared_ptr<ReaderSession>& session() const { return session_; }
    bool cannotRead() const { return cannotRead_; }
    ReaderView* view() const { return view_; }
    ReaderContents* contents() const { return contents_; }
    ReaderTitle* titleView() const { return title_; }
    ReaderAppearanceButton* appearance() const { return appearance_; }
    QToolBar* toolbar() const { return toolbar_; }
    QSplitter* splitter() const { return splitter_; }
    // The "can't read" screen; none until it shows.
    QWidget* cannotReadScreen() const { return cannotReadScreen_; }

signals:
    // The session is set, or the window knows it can't read the book.
    void opened();

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void showSession(std::shared_ptr<ReaderSession> session);
    void showCannotRead();
    void placeToolbar(std::optional<QPoint> pointer = std::nullopt);

    Setup setup_;
    std::shared_ptr<ReaderSession> session_;
    bool cannotRead_ = false;
    QToolBar* toolbar_;
    QSplitter* splitter_;
    QWidget* sidebar_;
    QWidget* detail_;
    ReaderView* view_ = nullptr;
    ReaderContents* contents_ = nullptr;
    ReaderTitle* title_ = nullptr;
    ReaderAppearanceButton* appearance_ = nullptr;
    QWidget* cannotReadScreen_ = nullptr;
};

}  // namespace tomery::app
