/*
 * Takes a preview request from book ids to a visible panel. show numbers the request and starts a
 * lookup, whose answer reaches present only while that number is still the newest; present then
 * fills items_, which QuickLookWindow reads back through item and itemCount. Keys travel the other
 * way: the window offers its key presses to handleKey, which closes the panel, passes an arrow to
 * source_ or leaves the key to the window.
 */
#include "Tomery/QuickLook/QuickLookPanel.hpp"

#include "Tomery/Common/Beeper.hpp"
#include "Tomery/Common/KeyPress.hpp"
#include "Tomery/Common/LaunchOptions.hpp"
#include "QuickLookWindow.hpp"
#include "Tomery/Common/ScreenPlacement.hpp"

#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Threads/Executor.hpp"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>

#include <algorithm>

namespace tomery::app {

namespace {

QuickLookPanel::Observer& observerHook() {
    static QuickLookPanel::Observer observer;
    return observer;
}

}  // namespace

StoreFileLookup::StoreFileLookup(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::Executor> workers,
                                 std::shared_ptr<catalog::Executor> main)
    : books_(std::move(books)), workers_(std::move(workers)), main_(std::move(main)) {}

// The task holds its own shared pointers and not this, so the lookup object may be destroyed while
// the work is under way. A failed read answers nullopt, which differs from a list that is empty.
void StoreFileLookup::files(std::vector<std::int64_t> ids, std::function<void(std::optional<Files>)> done) {
    workers_->post([books = books_, main = main_, ids = std::move(ids), done = std::move(done)]() mutable {
        std::optional<Files> files;
        if (auto found = books->fileURLs(ids)) files = std::move(*found);
        main->post([done = std::move(done), files = std::move(files)]() mutable { done(std::move(files)); });
    });
}

QuickLookPanel& QuickLookPanel::shared() {
    static QuickLookPanel* controller = new QuickLookPanel();  // kept for the life of the process
    return *controller;
}

void QuickLookPanel::setObserver(Observer observer) { observerHook() = std::move(observer); }

std::optional<std::filesystem::path> QuickLookPanel::item(std::size_t index) const {
    if (index >= items_.size()) return std::nullopt;
    return items_[index];
}

bool QuickLookPanel::isPanelVisible() const { return panel_ && panel_->isVisible(); }

void QuickLookPanel::show(std::vector<std::int64_t> ids, std::shared_ptr<FileLookup> lookup) {
    // Ids of 0 or below go before the cut, so they use up no places: 60 ids with 15 invalid ones
    // leave 45, 60 valid ones leave 50.
    std::erase_if(ids, [](std::int64_t id) { return id <= 0; });
    if (ids.size() > maximumItems) ids.resize(maximumItems);
    if (ids.empty() || !lookup) {
        Beeper::beep();
        return;
    }
    lookup_ = lookup;
    // The answer is used only while request_ still equals this number: with lookups 4 and 5 under
    // way, the answer to 4 is ignored even if it comes last.
    const std::uint64_t number = ++request_;
    QPointer<QuickLookPanel> self(this);
    lookup->files(std::move(ids), [self, number](std::optional<FileLookup::Files> files) {
        if (!self || self->request_ != number) return;
        if (!files || files->empty()) {
            Beeper::beep();
            return;
        }
        self->present(*files);
    });
}

void QuickLookPanel::close() {
    // Outdates a lookup still under way, so its answer can't open the panel again.
    ++request_;
    if (isPanelVisible()) panel_->hide();
}

void QuickLookPanel::present(const FileLookup::Files& files) {
    bookIDs_.clear();
    std::vector<std::filesystem::path> urls;
    for (const auto& [id, file] : files) {
        bookIDs_.push_back(id);
        urls.push_back(file);
    }
    items_ = urls;
    if (!panel_) {
        panel_ = new QuickLookWindow(*this);
        // The window and its web page go before the application, whose end shuts the web engine down.
        if (qApp) connect(qApp, &QCoreApplication::aboutToQuit, panel_, &QObject::deleteLater);
    }
    if (panel_->isVisible()) {
        panel_->reloadData();
        panel_->setCurrentIndex(0);
    } else {
        // The panel opens empty and takes its items one turn of the event loop later.
        auto aside = std::move(items_);
        // With no items, reloadData makes the window drop its index and shown file, so the
        // previous preview isn't visible when the panel opens.
        items_.clear();
        panel_->reloadData();
        if (!panel_->isVisible()) placeOnParentScreen(panel_, QApplication::activeWindow());
        panel_->show();
        panel_->raise();
        panel_->activateWindow();
        QPointer<QuickLookPanel> self(this);
        QTimer::singleShot(0, this, [self, aside = std::move(aside)]() mutable {
            // If the panel was hidden or given other items in the meantime, the ones held aside
            // are dropped instead of replacing them.
            if (!self || !self->items_.empty() || !self->isPanelVisible()) return;
            self->items_ = std::move(aside);
            self->panel_->reloadData();
            self->panel_->setCurrentIndex(0);
        });
    }
    placeForTestLaunch();
    if (observerHook()) observerHook()(urls);
}

void QuickLookPanel::placeForTestLaunch() {
    if (LaunchOptions::current().isOrdinary()) return;
    auto* primary = QGuiApplication::primaryScreen();
    std::vector<QScreen*> secondary;
    for (auto* screen : QGuiApplication::screens())
        if (screen != primary) secondary.push_back(screen);
    if (secondary.empty()) return;
    // The target is the secondary screen with the lowest refresh rate; the stable sort leaves
    // equal rates in Qt's order.
    std::ranges::stable_sort(secondary, {}, [](QScreen* s) { return s->refreshRate(); });
    QScreen* target = secondary.front();
    QScreen* most = nullptr;
    // Starting at -1 lets an area of 0 win, so most is the first screen when the panel overlaps
    // none.
    qint64 mostArea = -1;
    for (auto* screen : QGuiApplication::screens()) {
        const QRect overlap = screen->geometry() & panel_->frameGeometry();
        const qint64 area = overlap.isEmpty() ? 0 : qint64(overlap.width()) * overlap.height();
        if (area > mostArea) {
            mostArea = area;
            most = screen;
        }
    }
    if (most == target) return;
    const QRect visible = target->availableGeometry();
    const QSize size(std::min(visible.width(), 1440), std::min(visible.height(), 900));
    QRect frame(QPoint(), size);
    frame.moveCenter(visible.center());
    panel_->setGeometry(frame);
}

bool QuickLookPanel::handleKey(const QKeyEvent& event) {
    if (event.type() != QEvent::KeyPress) return false;
    const int key = event.key();
    if ((key == Qt::Key_Space && keys::holdsExactly(event, {})) ||
        (keys::character(event) == 'y' && keys::holdsExactly(event, Qt::ControlModifier))) {
        close();
        return true;
    }
    const bool arrow = key == Qt::Key_Left || key == Qt::Key_Right || key == Qt::Key_Up || key == Qt::Key_Down;
    if (!arrow || !keys::holdsExactly(event, {})) return false;
    if (!source_) return false;
    // With two or more items, left and right page inside the window, which does so once this
    // returns false; up and down still go to the source.
    if (items_.size() >= 2 && (key == Qt::Key_Left || key == Qt::Key_Right)) return false;
    QKeyEvent copy(QEvent::KeyPress, key, event.modifiers(), event.text());
    QApplication::sendEvent(source_, &copy);
    return true;
}

}  // namespace tomery::app
