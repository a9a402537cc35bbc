/*
 * Runs the settings window as a loop around two outside values, the stored pane preference and the
 * shared route. User actions write those values, and update() reads them back, marks the sidebar
 * row and works out which pane and page the column should show. rebuildColumn() then replaces the
 * column if what it shows differs. Changes announced by the preferences or the route go through
 * follow(), which puts the rebuild off to a later turn of the event loop. A wheel filter on the
 * native window keeps scrolling from altering controls.
 */
#include "SettingsWindow.hpp"

#include "SettingsRouter.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/Scene.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QSplitter>
#include <QToolBar>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <QWindow>

namespace tomery::app {

namespace {

// Pane rows keep their pane under this role, while group headers keep their group under
// Qt::UserRole. A header therefore has no valid data here, which is how the selection handler
// tells the two apart.
constexpr int paneRole = Qt::UserRole + 1;

// Watches the window's wheel events before any widget sees them: one over a pop-up, slider or stepper without the
// focus goes to the nearest scroll area above it, and the control neither changes nor takes the focus.
class WheelToPane : public QObject {
public:
    explicit WheelToPane(QWidget* window) : QObject(window), window_(window) {}

    // The filter sits on the native window, so the event's position is in window coordinates and
    // can go straight to childAt(). Returning false lets Qt deliver the event as usual.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::Wheel) return false;
        auto* wheel = static_cast<QWheelEvent*>(event);
        const QPoint at = wheel->position().toPoint();
        QWidget* control = nullptr;
        // childAt() gives the deepest widget, often an inner part such as the line edit of a spin
        // box, so the search climbs through the parents until it meets a control. Scroll bars are
        // sliders by class but must keep answering the wheel, hence the exception.
        for (auto* widget = window_->childAt(at); widget && widget != window_; widget = widget->parentWidget()) {
            if (qobject_cast<QComboBox*>(widget) || qobject_cast<QAbstractSpinBox*>(widget) ||
                (qobject_cast<QAbstractSlider*>(widget) && !qobject_cast<QScrollBar*>(widget))) {
                control = widget;
                break;
            }
        }
        if (!control || control->hasFocus()) return false;
        for (auto* widget = control->parentWidget(); widget; widget = widget->parentWidget()) {
            auto* area = qobject_cast<QAbstractScrollArea*>(widget);
            if (!area) continue;
            // The event is made again because its local position has to be relative to the
            // viewport. It is sent to the viewport directly, not through the native window, so
            // this filter doesn't see it a second time.
            QWheelEvent passed(area->viewport()->mapFrom(window_, wheel->position()), wheel->globalPosition(),
                               wheel->pixelDelta(), wheel->angleDelta(), wheel->buttons(), wheel->modifiers(),
                               wheel->phase(), wheel->inverted(), wheel->source(), wheel->pointingDevice());
            QCoreApplication::sendEvent(area->viewport(), &passed);
            break;
        }
        // Swallowed even when no scroll area was found above the control, as passing it on would
        // change the control.
        return true;
    }

private:
    QWidget* window_;
};

}  // namespace

QIcon SettingsWindow::paneIcon(SettingsPane pane) {
    const auto& icon = settingspanes::icon(pane);
    QIcon result;
    // One pixmap for normal and one for double-density screens, 22 and 44 pixels wide. The device
    // pixel ratio lets both be drawn in the same 22-unit coordinates.
    for (const qreal scale : {1.0, 2.0}) {
        QPixmap square(QSize(22, 22) * scale);
        square.setDevicePixelRatio(scale);
        square.fill(Qt::transparent);
        QPainter painter(&square);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath rounded;
        rounded.addRoundedRect(QRectF(0, 0, 22, 22), 6, 6);
        painter.fillPath(rounded, QColor::fromRgbF(icon.red, icon.green, icon.blue));
        // The symbol in white: its own shape, filled.
        QPixmap glyph = bundledSymbol(icon.symbol).pixmap(QSize(13, 13), scale);
        if (!glyph.isNull()) {
            QPainter tint(&glyph);
            // SourceIn keeps the glyph's transparency and replaces its colour, so the fill whitens
            // the symbol and not the square around it.
            tint.setCompositionMode(QPainter::CompositionMode_SourceIn);
            tint.fillRect(glyph.rect(), Qt::white);
            tint.end();
            // Centres the 13-unit glyph in the 22-unit square: (22 - 13) / 2 = 4.5.
            painter.drawPixmap(QPointF(4.5, 4.5), glyph);
        }
        painter.end();
        result.addPixmap(square);
    }
    return result;
}

// The context has to be complete before the update() near the end, which builds the first pane
// from it. The widgets must exist by then too, since rebuildSidebar() and update() use them
// without checking.
SettingsWindow::SettingsWindow(Setup setup, QWidget* parent) : QMainWindow(parent), setup_(std::move(setup)) {
    const auto& info = sceneInfo(Scene::settings);
    setObjectName(qs(info.identifier));
    setWindowTitle(qs(info.title));
    setMinimumSize(info.width, 600);
    // The same value as the minimum width, so the window can be resized in height alone.
    setMaximumWidth(info.width);
    resize(info.width, info.height);

    context_.engine = setup_.engine;
    context_.preferences = setup_.preferences;
    context_.workers = setup_.workers;
    context_.gui = setup_.gui;
    context_.showRecentlyDeleted = setup_.showRecentlyDeleted;
    context_.quit = setup_.quit;
    context_.showInLibrary = setup_.showInLibrary;
    context_.connected = setup_.connected;
    context_.openWindow = setup_.openWindow;
    context_.panel = setup_.panel;
    context_.mailAccounts = setup_.mailAccounts;
    context_.mailPasswords = setup_.mailPasswords;
    // Assigned when one was given, so that an empty function doesn't replace the context's own
    // default.
    if (setup_.printResult) context_.printResult = setup_.printResult;
    context_.settingsWrites = setup_.settingsWrites;
    // With neither a queue nor workers, settingsWrites stays empty and so does writes_, which the
    // destructor checks.
    if (!context_.settingsWrites && setup_.workers) {
        writes_ = std::make_shared<catalog::SerialExecutor>(setup_.workers);
        context_.settingsWrites = writes_;
    }
    // Live queries need all four parts. Without one of them context_.queries is left as it was,
    // and a pane has to test it before following anything.
    if (setup_.engine && setup_.workers && setup_.gui && setup_.clock)
        context_.queries = ViewQueries::make({setup_.engine->database(), setup_.engine->books()->edits(),
                                              setup_.workers, setup_.gui, setup_.clock});

    auto* toolbar = addToolBar("Navigation");
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    back_ = toolbar->addAction(symbolIcon("chevron.left"), "Back", this, &SettingsWindow::goBack);
    forward_ = toolbar->addAction(symbolIcon("chevron.right"), "Forward", this, &SettingsWindow::goForward);
    WalkTargets::label(toolbar->widgetForAction(back_), "settings: Back");
    toolbar->widgetForAction(forward_)->setAccessibleName("Forward");

    auto* splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setChildrenCollapsible(false);
    auto* side = new QWidget(splitter);
    side->setFixedWidth(236);
    auto* sideColumn = new QVBoxLayout(side);
    sideColumn->setContentsMargins(8, 8, 0, 8);
    search_ = new QLineEdit(side);
    search_->setPlaceholderText("Search");
    search_->setClearButtonEnabled(true);
    search_->setAccessibleName("Search settings");
    sideColumn->addWidget(search_);
    sidebar_ = new QTreeWidget(side);
    sidebar_->setHeaderHidden(true);
    sidebar_->setRootIsDecorated(false);
    sidebar_->setIndentation(0);
    sidebar_->setIconSize(QSize(22, 22));
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setAccessibleName("Settings");
    sideColumn->addWidget(sidebar_, 1);
    detail_ = new QScrollArea(splitter);
    detail_->setWidgetResizable(true);
    detail_->setFrameShape(QFrame::NoFrame);
    splitter->addWidget(side);
    splitter->addWidget(detail_);
    splitter->setStretchFactor(1, 1);
    setCentralWidget(splitter);

    connect(search_, &QLineEdit::textChanged, this, &SettingsWindow::rebuildSidebar);
    // Answers selections made by the user. rebuildSidebar() and update() block the tree's signals
    // while they mark rows, otherwise following a preference would be recorded as a visit.
    connect(sidebar_, &QTreeWidget::itemSelectionChanged, this, [this] {
        const auto selected = sidebar_->selectedItems();
        // Clearing the selection sends no pane, which select() ignores, so the column stays as it
        // is.
        if (selected.isEmpty()) return select(std::nullopt);
        auto* item = sidebar_->currentItem() && sidebar_->currentItem()->isSelected() ? sidebar_->currentItem()
                                                                                     : selected.front();
        const auto data = item->data(0, paneRole);
        if (!data.isValid()) return;
        select(static_cast<SettingsPane>(data.toInt()));
    });
    if (setup_.preferences)
        connect(setup_.preferences, &platform::PreferenceStore::changed, this, [this](const QString& key) {
            if (key == QLatin1String(settingspanes::preferenceKey)) follow();
        });
    // The route and the pane are often changed from inside the shown column (a link row, a page's own buttons):
    // the column is rebuilt on a later turn, once that handler has returned.
    connect(&SettingsRoute::shared(), &SettingsRoute::pageChanged, this, &SettingsWindow::follow);

    // The rows come first because update() marks the current one among those that exist.
    rebuildSidebar();
    update();
    wheelToPane_ = new WheelToPane(this);
}

void SettingsWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // The window system's window exists once shown; installing again replaces the filter.
    if (auto* handle = windowHandle()) handle->installEventFilter(wheelToPane_);
}

// The column is deleted by hand because Qt would delete it as a child only in the base class
// destructor, after this class's members have gone. takeWidget() gives up ownership, and deleting
// a null result does nothing.
SettingsWindow::~SettingsWindow() {
    // The panes' observations end before the queries they follow.
    delete detail_->takeWidget();
    // The last item holds the queue: the writes asked for just before closing still run.
    if (writes_) writes_->post([keep = writes_] {});
}

// Read from the store at each call and not cached, so an outside write counts at once. Without a
// store the answer is Files, whatever setPane() was asked for.
SettingsPane SettingsWindow::pane() const {
    if (!setup_.preferences) return SettingsPane::files;
    const auto text = setup_.preferences->text(settingspanes::preferenceKey);
    return text ? settingspanes::fromRawValue(*text).value_or(SettingsPane::files) : SettingsPane::files;
}

// If the store announces this write, follow() may queue a rebuild before update() makes one at
// once. The queued one then finds built_ equal to shown_ and returns.
void SettingsWindow::setPane(SettingsPane pane) {
    if (setup_.preferences) setup_.preferences->set(settingspanes::preferenceKey, std::string(settingspanes::rawValue(pane)));
    update();
}

void SettingsWindow::select(std::optional<SettingsPane> chosen) {
    if (!chosen) return;
    SettingsRoute::shared().setPage(std::nullopt);
    // Has to come before setPane(): pane() still gives the pane being left, which the history
    // needs next to the chosen one.
    history_.visit(pane(), *chosen);
    setPane(*chosen);
}

// A page counts when it belongs to the current pane. Closing it leaves the history alone, and the
// column changes through the route's pageChanged signal.
void SettingsWindow::goBack() {
    const auto& page = SettingsRoute::shared().page();
    if (page && page->pane() == pane()) {
        SettingsRoute::shared().setPage(std::nullopt);
        return;
    }
    if (auto previous = history_.back(pane())) setPane(*previous);
    else update();
}

// Leaves the route as it is. A page open in the pane being left is hidden by the check in
// update(), and shows again with its pane if the route still holds it.
void SettingsWindow::goForward() {
    if (auto next = history_.forward(pane())) setPane(*next);
    else update();
}

void SettingsWindow::setSearch(const QString& text) { search_->setText(text); }

// Tells what is wanted, not what is built, so after follow() it can be ahead of the column until
// the queued rebuild runs.
std::optional<SettingsPage> SettingsWindow::shownPage() const { return shown_ ? shown_->second : std::nullopt; }

std::vector<std::pair<SettingsGroup, std::vector<SettingsPane>>> SettingsWindow::listed() const {
    std::vector<std::pair<SettingsGroup, std::vector<SettingsPane>>> groups;
    for (int i = 0; i < sidebar_->topLevelItemCount(); ++i) {
        auto* header = sidebar_->topLevelItem(i);
        std::vector<SettingsPane> panes;
        for (int j = 0; j < header->childCount(); ++j)
            panes.push_back(static_cast<SettingsPane>(header->child(j)->data(0, paneRole).toInt()));
        groups.emplace_back(static_cast<SettingsGroup>(header->data(0, Qt::UserRole).toInt()), std::move(panes));
    }
    return groups;
}

void SettingsWindow::rebuildSidebar() {
    // clear() and setSelected() would otherwise emit selection changes and end up in select().
    const QSignalBlocker quiet(sidebar_);
    sidebar_->clear();
    const auto search = search_->text().toStdString();
    const auto current = pane();
    for (auto group : settingspanes::groups) {
        const auto panes = settingspanes::matching(group, search);
        // A group with no match gets no header. If the search hides the current pane, no row is
        // selected and the column keeps showing that pane.
        if (panes.empty()) continue;
        auto* header = new QTreeWidgetItem(sidebar_, QStringList{qs(settingspanes::rawValue(group))});
        // Enabled but not selectable, so a header can't be chosen as if it were a pane.
        header->setFlags(Qt::ItemIsEnabled);
        header->setData(0, Qt::UserRole, static_cast<int>(group));
        auto bold = header->font(0);
        bold.setBold(true);
        header->setFont(0, bold);
        for (auto pane : panes) {
            const auto title = qs(settingspanes::title(pane));
            auto* row = new QTreeWidgetItem(header, QStringList{title});
            row->setIcon(0, paneIcon(pane));
            row->setData(0, paneRole, static_cast<int>(pane));
            if (WalkTargets::isActive()) {
                // An empty marker over the row, for the walk to find it by its label.
                auto* marker = new QWidget;
                marker->setAttribute(Qt::WA_TransparentForMouseEvents);
                sidebar_->setItemWidget(row, 0, marker);
                WalkTargets::label(marker, "settings: " + title);
            }
            if (pane == current) row->setSelected(true);
        }
        header->setExpanded(true);
    }
}

void SettingsWindow::update(bool now) {
    const auto current = pane();
    const auto& routed = SettingsRoute::shared().page();
    // A routed page that belongs to another pane is ignored here but stays in the route. With
    // Files current, a page whose pane() is People gives no page.
    const std::optional<SettingsPage> page = routed && routed->pane() == current ? routed : std::nullopt;

    {
        const QSignalBlocker quiet(sidebar_);
        for (int i = 0; i < sidebar_->topLevelItemCount(); ++i) {
            auto* header = sidebar_->topLevelItem(i);
            for (int j = 0; j < header->childCount(); ++j) {
                auto* row = header->child(j);
                row->setSelected(row->data(0, paneRole).toInt() == static_cast<int>(current));
            }
        }
    }

    const std::pair<SettingsPane, std::optional<SettingsPage>> wanted{current, page};
    shown_ = wanted;
    // Several changes in one turn share one queued rebuild, which reads shown_ when it runs, so
    // the last change wins. The window is the call's context object, so the call is dropped if the
    // window is destroyed first.
    if (now) rebuildColumn();
    else if (built_ != shown_ && !rebuildPending_) {
        rebuildPending_ = true;
        QMetaObject::invokeMethod(this, [this] {
            rebuildPending_ = false;
            rebuildColumn();
        }, Qt::QueuedConnection);
    }

    // An open page enables Back even with an empty history, since goBack() closes the page first.
    back_->setEnabled(!history_.behind.empty() || page.has_value());
    forward_->setEnabled(!history_.ahead.empty());
}

void SettingsWindow::rebuildColumn() {
    if (!shown_ || built_ == shown_) return;
    // Set before the content is made, so an update() that comes while a pane is being built for
    // the same target doesn't build it twice.
    built_ = shown_;
    // A copy, because shown_ may change while the content is being built.
    const auto [current, page] = *shown_;
    {
        auto* column = new QWidget;
        auto* layout = new QVBoxLayout(column);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(0);
        heading_ = new QLabel(qs(settingspanes::title(current)), column);
        heading_->setTextFormat(Qt::PlainText);
        heading_->setContentsMargins(20, 16, 20, 0);
        auto big = heading_->font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        big.setBold(true);
        heading_->setFont(big);
        layout->addWidget(heading_);
        // The content belongs to the column and goes with it. content_ is a QPointer, so it turns
        // null if the widget is deleted.
        content_ = page ? makePageContent(*page, context_, column) : makePaneContent(current, context_, column);
        layout->addWidget(content_, 1);
        // The old column goes here, at once, once the new one is complete. A handler running
        // inside the old column must therefore get here through follow() and not through
        // update(true).
        delete detail_->takeWidget();
        detail_->setWidget(column);
    }
}

}  // namespace tomery::app
