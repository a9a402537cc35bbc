/*
 * Builds an empty frame first, a toolbar over a splitter with a sidebar and a detail pane, then
 * asks for a session. The callback fills that frame with the reading widgets or with the screen
 * for a book that can't be read, and only then announces that the window has opened. Full screen
 * adds a second path: the state change puts an event filter on the whole application, and its
 * mouse moves decide whether the toolbar shows.
 */
#include "ReaderWindow.hpp"

#include "ReaderAppearanceButton.hpp"
#include "ReaderContents.hpp"

#include "Tomery/Common/Scene.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>

namespace tomery::app {

namespace {

// Pointer heights up to this many pixels count as the top edge that brings a hidden toolbar back.
constexpr int topEdge = 4;

}  // namespace

ReaderWindow::ReaderWindow(Setup setup, QWidget* parent) : QMainWindow(parent), setup_(std::move(setup)) {
    const auto& info = sceneInfo(Scene::reader);
    setObjectName(QString::fromLatin1(info.identifier.data(), static_cast<qsizetype>(info.identifier.size())));
    setWindowTitle(QString());
    setMinimumSize(600, 420);
    resize(info.width, info.height);

    toolbar_ = new QToolBar(this);
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setObjectName("readerToolbar");
    addToolBar(toolbar_);

    splitter_ = new QSplitter(this);
    splitter_->setChildrenCollapsible(false);
    sidebar_ = new QWidget(splitter_);
    sidebar_->setMinimumWidth(180);
    new QVBoxLayout(sidebar_);
    sidebar_->layout()->setContentsMargins(0, 0, 0, 0);
    detail_ = new QWidget(splitter_);
    new QVBoxLayout(detail_);
    detail_->layout()->setContentsMargins(0, 0, 0, 0);
    splitter_->addWidget(sidebar_);
    splitter_->addWidget(detail_);
    // Only the detail pane stretches, so a wider window gives its extra room to the text and the
    // sidebar keeps its width.
    splitter_->setStretchFactor(1, 1);
    splitter_->setSizes({240, 860});
    setCentralWidget(splitter_);

    // Without a library or a book id the frame stays empty and opened() is not emitted.
    if (!setup_.environment || !setup_.bookID) return;
    // The answer can come after the window is deleted; the guarded pointer is null then and the
    // session is let go.
    QPointer<ReaderWindow> self(this);
    ReaderSession::open(*setup_.bookID, *setup_.environment, [self](std::shared_ptr<ReaderSession> session) {
        if (!self) return;
        if (session) self->showSession(std::move(session));
        else self->showCannotRead();
        emit self->opened();
    });
}

void ReaderWindow::showSession(std::shared_ptr<ReaderSession> session) {
    session_ = std::move(session);
    // "[*]" in a title would be taken for the window's modified mark; doubled it shows as written.
    setWindowTitle(QString::fromStdString(session_->title()).replace("[*]", "[*][*]"));
    contents_ = new ReaderContents(session_, sidebar_);
    sidebar_->layout()->addWidget(contents_);
    // Preferences are dereferenced here without a check, so a setup with an environment and a book
    // id must bring them too.
    view_ = new ReaderView(session_, *setup_.preferences, setup_.openFile, detail_);
    detail_->layout()->addWidget(view_);

    title_ = new ReaderTitle(session_, {}, toolbar_);
    // Two expanding spacers share the free width equally, which centres the title in the space
    // before the appearance button.
    auto* leading = new QWidget(toolbar_);
    leading->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto* trailing = new QWidget(toolbar_);
    trailing->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar_->addWidget(leading);
    toolbar_->addWidget(title_);
    toolbar_->addWidget(trailing);
    appearance_ = new ReaderAppearanceButton(*setup_.preferences, setup_.openSettings, toolbar_);
    toolbar_->addWidget(appearance_);
}

void ReaderWindow::showCannotRead() {
    cannotRead_ = true;
    cannotReadScreen_ = ReaderView::makeCannotReadScreen(detail_);
    detail_->layout()->addWidget(cannotReadScreen_);
}

void ReaderWindow::closeEvent(QCloseEvent* event) {
    // The save holds the session until the store has answered.
    if (session_) session_->saveNow([session = session_] {});
    QMainWindow::closeEvent(event);
}

void ReaderWindow::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() != QEvent::WindowStateChange) return;
    // Mouse moves go to the child widget under the pointer, so the window can only see them all
    // through a filter on the application.
    if (isFullScreen()) qApp->installEventFilter(this);
    else qApp->removeEventFilter(this);
    placeToolbar();
}

bool ReaderWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::MouseMove) {
        auto* widget = qobject_cast<QWidget*>(watched);
        // The filter sees every window's events; moves over other windows must not touch this
        // toolbar.
        if (widget && widget->window() == this)
            placeToolbar(mapFromGlobal(static_cast<QMouseEvent*>(event)->globalPosition().toPoint()));
    }
    return QMainWindow::eventFilter(watched, event);
}

// Without a pointer a hiding toolbar is simply hidden, as on entering full screen. With one there
// are three zones: for a toolbar 36 high, y = 3 shows it, y = 40 hides it, and y = 20 leaves it as
// it is, so it stays while the pointer is on its buttons.
void ReaderWindow::placeToolbar(std::optional<QPoint> pointer) {
    const bool hides = isFullScreen() && setup_.preferences &&
                       ReaderStyle::stored(*setup_.preferences).hidesToolbar;
    if (!hides) return toolbar_->setVisible(true);
    if (!pointer) return toolbar_->setVisible(false);
    if (pointer->y() <= topEdge) toolbar_->setVisible(true);
    else if (pointer->y() > toolbar_->height()) toolbar_->setVisible(false);
}

}  // namespace tomery::app
