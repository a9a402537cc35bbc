/*
 * Runs the dialog that picks a device and starts a copy to it. Book rows, device rows and
 * plugged-in ids arrive separately; each updates `state_` and calls `rebuild`, which throws away
 * the widgets and builds either the device list or the ownership question from that state.
 * Ownership is looked up on a worker and answered on the GUI executor, guarded by `alive_` and a
 * QPointer because the sheet may be gone by then. Pressing the main button repeats the lookup,
 * then either asks or goes to `copy`, which closes the sheet and leaves the work to an engine
 * task.
 */
#include "CopyToDeviceSheet.hpp"

#include "Tomery/Books/BookCommandTitles.hpp"
#include "Tomery/Common/ViewQueries.hpp"
#include "DeviceMonitor.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Stores/DeviceStore.hpp"
#include "Catalog/Stores/PeopleStore.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Threads/TaskGroup.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/RelativeDates.hpp"

#include <QAbstractButton>
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QStyleOption>
#include <QVBoxLayout>

#include <chrono>
#include <utility>

namespace tomery::app {

namespace {

constexpr int sheetWidth = 480;
constexpr int margin = 20;

QColor secondary(const QWidget* widget) { return widget->palette().color(QPalette::PlaceholderText); }

QLabel* plainLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    // Titles and device names come from data. QLabel would otherwise guess the format and could
    // render a name such as "<b>x</b>" as markup.
    label->setTextFormat(Qt::PlainText);
    return label;
}

QLabel* headline(const QString& text, QWidget* parent) {
    auto* label = plainLabel(text, parent);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

QLabel* secondaryLabel(const QString& text, QWidget* parent, double scale = 1.0) {
    auto* label = plainLabel(text, parent);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondary(label));
    label->setPalette(palette);
    // The font is left alone at scale 1, so such a label keeps following its inherited font.
    if (scale != 1.0) {
        QFont font = label->font();
        font.setPointSizeF(font.pointSizeF() * scale);
        label->setFont(font);
    }
    return label;
}

// The text cut with "…" so that it wraps onto at most `lines` lines of `width`.
QString elidedToLines(const QString& text, const QFontMetrics& metrics, int width, int lines) {
    // Measures the wrapped height at the fixed width; the 100000 is just room enough for the
    // rectangle not to limit it.
    const auto height = [&](const QString& s) {
        return metrics.boundingRect(QRect(0, 0, width, 100000), Qt::TextWordWrap, s).height();
    };
    // For two lines at a line spacing of 18 pixels the limit is 36.
    const int limit = metrics.lineSpacing() * lines;
    if (height(text) <= limit) return text;
    // Binary search for the longest prefix that still fits with the "…" added. `low` is a length
    // that fits, or zero, and lengths above `high` are ruled out.
    qsizetype low = 0;
    qsizetype high = text.size();
    while (low < high) {
        // Rounded up so that the search ends: with low 6 and high 7 it tries 7, while rounding
        // down would try 6 again and again. If 6 of 10 characters fit, it tries 5, 8, 6 and 7, and
        // stops at 6.
        const qsizetype middle = (low + high + 1) / 2;
        if (height(text.left(middle).trimmed() + QStringLiteral("…")) <= limit)
            low = middle;
        else
            high = middle - 1;
    }
    // If not even one character fits, the result is the "…" alone.
    return text.left(low).trimmed() + QStringLiteral("…");
}

// A small round mark, green while the device is plugged in.
class StatusDot final : public QWidget {
public:
    StatusDot(bool on, QWidget* parent) : QWidget(parent), on_(on) {
        setFixedSize(8, 8);
        // Clicks pass through to the row underneath, which is the real button.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(on_ ? QColor(52, 199, 89) : secondary(this));
        // One pixel smaller on the right and bottom, so the smoothed edge isn't clipped by the 8
        // by 8 widget.
        painter.drawEllipse(rect().adjusted(0, 0, -1, -1));
    }

private:
    bool on_;
};

// The radio mark of a device row, drawn from the row's checked state.
class RadioMark final : public QWidget {
public:
    explicit RadioMark(QAbstractButton* row) : QWidget(row), row_(row) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        // The size comes from the current style, so the mark matches the platform's own radio
        // buttons.
        QStyleOptionButton option;
        option.initFrom(this);
        const int w = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth, &option, this);
        const int h = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorHeight, &option, this);
        setFixedSize(w, h);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        QStyleOptionButton option;
        option.initFrom(this);
        option.rect = rect();
        // `initFrom` knows nothing of the row's check, so the on or off state is added by hand.
        // Reading it at paint time means the mark keeps no copy of it.
        option.state |= row_->isChecked() ? QStyle::State_On : QStyle::State_Off;
        style()->drawPrimitive(QStyle::PE_IndicatorRadioButton, &option, &painter, this);
    }

private:
    QAbstractButton* row_;
};

// One remembered device: the whole row is the button.
class DeviceChoiceRow final : public QAbstractButton {
public:
    DeviceChoiceRow(const catalog::DeviceSummary& device, bool connected, const QString& status, const QString& books,
                    bool chosen, QWidget* parent)
        : QAbstractButton(parent) {
        // The row shows the choice it is given at construction; the sheet's `state_.picked` is
        // where the choice is kept, and a rebuild makes new rows from it.
        setCheckable(true);
        setChecked(chosen);
        setAutoExclusive(false);
        setText(QString::fromStdString(device.name));
        setAccessibleName(text());
        setAccessibleDescription(status);
        setCursor(Qt::PointingHandCursor);
        // Tab reaches the row, but a click doesn't move the keyboard focus to it.
        setFocusPolicy(Qt::TabFocus);
        auto* layout = new QHBoxLayout(this);
        layout->setContentsMargins(12, 8, 12, 8);
        layout->setSpacing(10);
        layout->addWidget(new RadioMark(this), 0, Qt::AlignVCenter);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto* name = plainLabel(text(), this);
        // The labels let the mouse through too, so the whole row reacts as one button.
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        texts->addWidget(name);
        auto* statusLine = new QHBoxLayout;
        statusLine->setSpacing(5);
        statusLine->addWidget(new StatusDot(connected, this), 0, Qt::AlignVCenter);
        auto* statusLabel = secondaryLabel(status, this, 0.85);
        statusLabel->setAttribute(Qt::WA_TransparentForMouseEvents);
        statusLine->addWidget(statusLabel);
        statusLine->addStretch();
        texts->addLayout(statusLine);
        layout->addLayout(texts, 1);
        auto* count = secondaryLabel(books, this, 0.85);
        count->setAttribute(Qt::WA_TransparentForMouseEvents);
        layout->addWidget(count, 0, Qt::AlignVCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        // The row paints just its shade; the child widgets draw the contents. Focus takes
        // precedence over hover, with the stronger tint.
        if (!hasFocus() && !underMouse()) return;
        QPainter painter(this);
        QColor shade = palette().color(QPalette::Highlight);
        shade.setAlphaF(hasFocus() ? 0.18 : 0.08);
        painter.fillRect(rect(), shade);
    }
    void enterEvent(QEnterEvent* event) override {
        QAbstractButton::enterEvent(event);
        // The hover shade depends on `underMouse`, so entering and leaving each ask for a repaint.
        update();
    }
    void leaveEvent(QEvent* event) override {
        QAbstractButton::leaveEvent(event);
        update();
    }
};

// The rows stacked on a light rounded fill, a divider between rows.
class DeviceList final : public QWidget {
public:
    explicit DeviceList(QWidget* parent) : QWidget(parent) {
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        layout_->setSpacing(0);
    }
    void add(QWidget* row) {
        // A divider goes in before each row but the first: three rows give five layout items.
        if (layout_->count() > 0) {
            auto* divider = new QFrame(this);
            divider->setFrameShape(QFrame::HLine);
            divider->setFrameShadow(QFrame::Plain);
            divider->setStyleSheet(QStringLiteral("color: rgba(128,128,128,0.25);"));
            layout_->addWidget(divider);
        }
        layout_->addWidget(row);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(128, 128, 128, 26));
        painter.drawRoundedRect(rect(), 8, 8);
    }

private:
    QVBoxLayout* layout_;
};

double secondsNow() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

// Sets up the state first, then shows what is known with a first `rebuild`, and only then starts
// the queries whose results rebuild it again. Null `queries` or `monitor` is allowed and leaves
// the matching part of the state empty.
CopyToDeviceSheet::CopyToDeviceSheet(CopySelection selection, Setup setup, QWidget* parent,
                                     std::optional<std::int64_t> picked)
    : QDialog(parent), selection_(std::move(selection)), setup_(std::move(setup)) {
    setObjectName("copyToDeviceSheet");
    setWindowTitle("Copy to Device");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(sheetWidth);
    if (!setup_.now) setup_.now = secondsNow;
    if (!setup_.lastSeen)
        setup_.lastSeen = [](double seconds) {
            return QString::fromStdString(metadata::text::shortRelativeDateTime(seconds));
        };
    state_.selection = selection_.ids;
    state_.picked = picked;
    // A device passed in counts as chosen by hand, so `preselect` won't replace it when the device
    // list arrives.
    choseByHand_ = picked.has_value();
    content_ = new QVBoxLayout(this);
    content_->setContentsMargins(margin, margin, margin, margin);
    content_->setSpacing(14);
    if (setup_.monitor) {
        state_.connected = setup_.monitor->connectedDeviceIDs();
        // Plugging in or out refreshes the dots and texts but doesn't run `preselect`, so the
        // choice stays put.
        const auto follow = [this] {
            state_.connected = setup_.monitor->connectedDeviceIDs();
            rebuild();
        };
        connect(setup_.monitor, &DeviceMonitor::idsChanged, this, follow);
        connect(setup_.monitor, &DeviceMonitor::connectedChanged, this, follow);
    }
    rebuild();
    loadBooks();
    followDevices();
    // Without a passed device the ownership lookup waits until `preselect` or `pick` chooses one.
    if (picked) checkOwners();
}

// Closures already posted to the GUI executor share this flag and return early once it is false.
CopyToDeviceSheet::~CopyToDeviceSheet() { *alive_ = false; }

std::vector<QAbstractButton*> CopyToDeviceSheet::rows() const { return rows_; }

void CopyToDeviceSheet::loadBooks() {
    // An empty selection has no rows to follow, and `books` stays empty.
    if (!setup_.queries || selection_.ids.empty()) return;
    using Books = catalog::FixedSQLRequest<catalog::BookRow>;
    auto apply = [this](const ViewQueries::Result<Books>& result) {
        booksLoaded_ = true;
        // A failed query empties the list, which drops the line of titles and the quoted title.
        // `followDevices` differs: there a failure keeps the last good list.
        state_.books = result ? **result : std::vector<catalog::BookRow>{};
        rebuild();
    };
    // The same handler serves both callbacks, so each result replaces the rows as a whole.
    books_ = setup_.queries->follow(setup_.queries->key(Books(catalog::WindowQueries::bookRows(selection_.ids)), setup_.queries->scheduler()),
                                    std::function<void(const ViewQueries::Result<Books>&)>(apply),
                                    std::function<void(const ViewQueries::Result<Books>&)>(apply));
}

void CopyToDeviceSheet::followDevices() {
    if (!setup_.queries) return;
    using Devices = catalog::FixedSQLRequest<catalog::DeviceSummary>;
    auto apply = [this](const ViewQueries::Result<Devices>& result) {
        if (result) devicesArrived(**result);
    };
    devices_ = setup_.queries->follow(
        setup_.queries->key(Devices(std::string(catalog::DeviceSummary::everyDeviceSQL)), setup_.queries->scheduler()),
        std::function<void(const ViewQueries::Result<Devices>&)>(apply),
        std::function<void(const ViewQueries::Result<Devices>&)>(apply));
}

// Takes over a new device list, and reconsiders the automatic choice only if the ids or their
// order changed. A new name or book count alone just redraws.
void CopyToDeviceSheet::devicesArrived(std::vector<catalog::DeviceSummary> devices) {
    devicesLoaded_ = true;
    state_.devices = std::move(devices);
    std::vector<std::int64_t> ids;
    for (const auto& device : state_.devices) ids.push_back(device.id);
    // The second test also lets an empty list through, so the first arrival runs `preselect` even
    // when it holds no devices.
    if (ids != deviceIDs_ || deviceIDs_.empty()) {
        deviceIDs_ = std::move(ids);
        preselect();
    }
    rebuild();
}

// Chooses the device when exactly one remembered device is plugged in. With two plugged in, or
// none, it clears an earlier automatic choice, as a guess would be arbitrary. The caller rebuilds
// afterwards.
void CopyToDeviceSheet::preselect() {
    if (choseByHand_) return;
    std::optional<std::int64_t> only;
    int connected = 0;
    for (const auto& device : state_.devices)
        if (state_.isConnected(device.id)) {
            ++connected;
            only = device.id;
        }
    const auto picked = connected == 1 ? only : std::nullopt;
    // An unchanged choice needs no new ownership lookup.
    if (picked == state_.picked) return;
    state_.picked = picked;
    checkOwners();
}

void CopyToDeviceSheet::pick(std::int64_t device) {
    // Set even when the device is already picked, so clicking an automatic choice confirms it and
    // later list changes leave it alone.
    choseByHand_ = true;
    if (state_.picked == device) return;
    state_.picked = device;
    checkOwners();
    rebuild();
}

// Looks up which selected books belong to people other than the picked device's owner, for the
// hint and the button's "…". It can be called again before an earlier answer is back; the number
// taken here tells the answers apart.
void CopyToDeviceSheet::checkOwners() {
    // Raised before the early return as well, so clearing the choice also makes a lookup still
    // under way out of date.
    const auto check = ++ownerCheck_;
    const auto* engine = setup_.engine;
    if (!engine || !state_.picked || !setup_.workers || !setup_.gui) {
        state_.others.clear();
        return;
    }
    // Counts lookups in flight. Each answer that finds the sheet alive lowers it once, including
    // an answer that is then ignored.
    ++checking_;
    // The closure copies what the worker needs, so `state_` and `setup_` are not touched off the
    // GUI thread.
    setup_.workers->post([devices = engine->devices(), ids = selection_.ids, device = *state_.picked, gui = setup_.gui,
                          alive = alive_, self = QPointer(this), check] {
        auto answer = devices->booksOwnedByOthers(ids, device);
        // A failed lookup counts as no foreign books. `copyToDevice` can still answer
        // `needsConfirmation` later, because `startCopy` passes `confirmed` as false.
        auto others = answer ? std::move(*answer) : std::vector<std::int64_t>{};
        gui->post([alive, self, check, others = std::move(others)]() mutable {
            if (!*alive || !self) return;
            --self->checking_;
            // Pick device 1, then device 2: the first answer carries check 1 while `ownerCheck_`
            // is 2, so it is dropped and can't overwrite the newer one.
            if (check != self->ownerCheck_) return;
            self->state_.others = std::move(others);
            self->rebuild();
        });
    });
}

// Asks about ownership again instead of relying on `state_.others`, which may be unanswered or out
// of date at the click. Foreign books switch the sheet to the question; without them the copy
// starts at once.
void CopyToDeviceSheet::startCopy() {
    const auto* engine = setup_.engine;
    if (!engine || !state_.picked || !setup_.workers || !setup_.gui) return;
    ++checking_;
    setup_.workers->post([devices = engine->devices(), ids = selection_.ids, device = *state_.picked, gui = setup_.gui,
                          alive = alive_, self = QPointer(this)] {
        auto answer = devices->booksOwnedByOthers(ids, device);
        auto others = answer ? std::move(*answer) : std::vector<std::int64_t>{};
        gui->post([alive, self, others = std::move(others)]() mutable {
            if (!*alive || !self) return;
            --self->checking_;
            self->state_.others = std::move(others);
            if (!self->state_.others.empty()) {
                // `rebuild` reads this flag to show the question in place of the list.
                self->confirming_ = true;
                self->rebuild();
                return;
            }
            self->copy(self->selection_.ids, false, false);
        });
    });
}

// Closes the sheet and hands the copy to an engine task. `confirmed` tells the sender that the
// ownership question was answered with yes; `alsoShare` first adds the device's owner to the
// foreign books. With no engine, device or books, it closes as cancelled and starts nothing.
void CopyToDeviceSheet::copy(std::vector<std::int64_t> books, bool confirmed, bool alsoShare) {
    const auto* engine = setup_.engine;
    if (!engine || !state_.picked || books.empty()) {
        reject();
        return;
    }
    // Everything the task needs is copied out as values. The task holds no pointer to the sheet,
    // which may be deleted while the copy runs.
    const std::int64_t device = *state_.picked;
    const auto* chosen = state_.chosen();
    const auto owner = chosen ? chosen->personID : std::nullopt;
    const auto others = state_.others;
    // Looked up here because the monitor is for the GUI thread only. It is empty when there is no
    // monitor.
    const auto mounted = setup_.monitor ? setup_.monitor->mounted(device) : std::nullopt;
    accept();
    engine->tasks()->start(
        "Copy to device",
        [people = engine->people(), sender = engine->sender(), gui = setup_.gui, reopen = setup_.reopen,
         failed = setup_.failed, at = setup_.now(), books = std::move(books), device, owner, others, mounted, confirmed,
         alsoShare](std::stop_token stop) {
            // Sharing is recorded before the copy, and its result is ignored, so a failure there
            // doesn't stop the copy. `others` is used rather than `books`, so the user's choice
            // changes no owner of the remaining books.
            if (alsoShare && owner && !others.empty())
                (void)people->recordOwnerBatch(others, {*owner}, catalog::OwnerChange::add, catalog::OwnerSource::user,
                                               std::nullopt, at);
            auto sent = sender->copyToDevice(books, device, mounted, confirmed, stop);
            // Without a GUI executor there is no way to report back, so the outcome is dropped.
            if (!gui) return;
            if (!sent) {
                if (failed) gui->post([failed, description = sent.error().description()] { failed(description); });
            } else if (sent->kind == libraryfs::DeviceSender::Sent::Kind::needsConfirmation && reopen) {
                // The same books and device go back, so the question can be asked on a new sheet.
                gui->post([reopen, books, device] { reopen(books, device); });
            }
        });
}

// Empties the layout and clears the member pointers first, so that nothing reaches a widget
// waiting for deletion.
void CopyToDeviceSheet::clearContent() {
    rows_.clear();
    title_ = hint_ = nullptr;
    main_ = cancel_ = ok_ = copyOnly_ = copyAnyway_ = nullptr;
    share_ = nullptr;
    while (auto* item = content_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Hidden at once but deleted later: a rebuild can run inside the `clicked` signal of a
            // row being removed, and deleting that row directly would destroy the sender in
            // mid-call.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
}

// Remakes the contents from `state_`. The question needs a chosen device, so if that device leaves
// the list while it is on show, the sheet falls back to the device list.
void CopyToDeviceSheet::rebuild() {
    QWidget* focused = focusWidget();
    // Noted before clearing, since removing the focused widget would lose the focus.
    const bool hadFocus = focused && isAncestorOf(focused);
    clearContent();
    const auto* chosen = state_.chosen();
    if (confirming_ && chosen)
        buildConfirming(*chosen);
    else
        buildChoosing();
    if (hadFocus) {
        // The old widget is gone, so focus goes to the default button of whichever view was built.
        if (auto* button = main_ ? main_ : copyAnyway_ ? copyAnyway_ : ok_) button->setFocus();
    }
    // A fixed width; the height the wrapped texts need at that width. Children made while the sheet is up stay
    // hidden until shown, and the layout leaves hidden ones out.
    for (int i = 0; i < content_->count(); ++i)
        if (auto* widget = content_->itemAt(i)->widget()) widget->show();
    content_->activate();
    // Wrapped labels need more height the narrower they are, so the height is asked for at 480
    // pixels. The total already includes the layout's margins.
    setFixedHeight(content_->hasHeightForWidth() ? content_->totalHeightForWidth(sheetWidth)
                                                 : content_->totalSizeHint().height());
    emit changed();
}

// Builds the device view, or a notice with just an OK button when there are no devices. Member
// pointers are set only for the widgets made, and `rebuild` relies on the rest being null.
void CopyToDeviceSheet::buildChoosing() {
    const QLocale locale;
    // 480 less a margin of 20 on each side leaves 440 pixels for the titles.
    const int width = sheetWidth - 2 * margin;
    title_ = headline(CopySheetTexts::title(state_, locale), this);
    content_->addWidget(title_);
    if (!state_.books.empty()) {
        QStringList titles;
        for (const auto& book : state_.books) titles << QString::fromStdString(book.title);
        auto* books = secondaryLabel({}, this);
        books->setWordWrap(true);
        // The label's own font is measured, so the cut matches what is drawn.
        books->setText(elidedToLines(titles.join(", "), books->fontMetrics(), width, 2));
        content_->addWidget(books);
    }
    if (state_.devices.empty()) {
        auto* group = new QWidget(this);
        auto* layout = new QVBoxLayout(group);
        layout->setContentsMargins(0, 12, 0, 12);
        layout->setSpacing(6);
        auto* symbol = new QLabel(group);
        symbol->setPixmap(symbolIcon("ipad").pixmap(30, 30));
        symbol->setAlignment(Qt::AlignCenter);
        layout->addWidget(symbol);
        auto* heading = headline("No device yet", group);
        heading->setAlignment(Qt::AlignCenter);
        layout->addWidget(heading);
        auto* text = secondaryLabel("Connect a device with its USB cable once and Tomery remembers it. After that you "
                                    "can choose it here even when it isn’t plugged in.",
                                    group);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        layout->addWidget(text);
        content_->addWidget(group);
    } else {
        auto* label = plainLabel("Device", this);
        QFont font = label->font();
        font.setWeight(QFont::DemiBold);
        label->setFont(font);
        content_->addWidget(label);
        auto* list = new DeviceList(this);
        for (const auto& device : state_.devices) {
            const bool connected = state_.isConnected(device.id);
            auto* row = new DeviceChoiceRow(
                device, connected, CopySheetTexts::rowStatus(device, connected, setup_.lastSeen(device.lastSeenAt)),
                CopySheetTexts::rowBooks(device, locale), state_.picked == device.id, list);
            // The id is captured by value, because the loop variable refers into a list that a
            // later result replaces.
            connect(row, &QAbstractButton::clicked, this, [this, id = device.id] { pick(id); });
            WalkTargets::label(row, "copy to: " + QString::fromStdString(device.name));
            list->add(row);
            // `rows_` keeps the order of `state_.devices`.
            rows_.push_back(row);
        }
        content_->addWidget(list);
    }
    hint_ = secondaryLabel(CopySheetTexts::hint(state_, locale,
                                                commandShortcut(BookCommands::Command::sendToKindle)
                                                    .toString(QKeySequence::NativeText)),
                           this);
    hint_->setWordWrap(true);
    content_->addWidget(hint_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch();
    if (state_.devices.empty()) {
        ok_ = new QPushButton("OK", this);
        ok_->setDefault(true);
        connect(ok_, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(ok_);
    } else {
        cancel_ = new QPushButton("Cancel", this);
        connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
        main_ = new QPushButton(CopySheetTexts::mainButton(state_), this);
        main_->setDefault(true);
        // `startCopy` needs a picked device, so the button waits for one.
        main_->setEnabled(state_.picked.has_value());
        connect(main_, &QPushButton::clicked, this, &CopyToDeviceSheet::startCopy);
        WalkTargets::label(main_, "copy: " + main_->text());
        buttons->addWidget(cancel_);
        buttons->addWidget(main_);
    }
    // The buttons sit in a widget rather than a bare layout, because `clearContent` hides and
    // deletes widgets but doesn't descend into nested layouts.
    auto* row = new QWidget(this);
    row->setLayout(buttons);
    buttons->setContentsMargins(0, 0, 0, 0);
    content_->addWidget(row);
}

// Builds the ownership question. Cancel closes the sheet, "Copy Only" sends just the books that
// raise no question, and "Copy Anyway" sends the whole selection as confirmed.
void CopyToDeviceSheet::buildConfirming(const catalog::DeviceSummary& device) {
    const auto confirmation = CopySheetTexts::confirmation(state_, device);
    title_ = headline(confirmation.title, this);
    content_->addWidget(title_);
    auto* text = secondaryLabel(confirmation.text, this);
    text->setWordWrap(true);
    content_->addWidget(text);
    if (confirmation.share) {
        share_ = new QCheckBox(this);
        // Qt reads a single "&" in a button text as a shortcut mark, so a title like "Salt &
        // Pepper" needs it doubled to show.
        share_->setText(QString(*confirmation.share).replace('&', "&&"));
        // The choice lives in `alsoShare_`, since a rebuild replaces the checkbox.
        share_->setChecked(alsoShare_);
        connect(share_, &QCheckBox::toggled, this, [this](bool on) { alsoShare_ = on; });
        WalkTargets::label(share_, "Also share");
        content_->addWidget(share_);
    }
    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addStretch();
    cancel_ = new QPushButton("Cancel", this);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    buttons->addWidget(cancel_);
    if (confirmation.copyOnly) {
        copyOnly_ = new QPushButton(QString(*confirmation.copyOnly).replace('&', "&&"), this);
        // `rest` is copied into the handler, as `confirmation` ends with this method. These books
        // are sent unconfirmed and without sharing, whatever the checkbox says.
        connect(copyOnly_, &QPushButton::clicked, this,
                [this, rest = confirmation.rest] { copy(rest, false, false); });
        WalkTargets::label(copyOnly_, "Copy Only");
        buttons->addWidget(copyOnly_);
    }
    copyAnyway_ = new QPushButton("Copy Anyway", this);
    copyAnyway_->setDefault(true);
    // `alsoShare_` is read at the click, so it carries the last toggle.
    connect(copyAnyway_, &QPushButton::clicked, this, [this] { copy(selection_.ids, true, alsoShare_); });
    WalkTargets::label(copyAnyway_, "Copy Anyway");
    buttons->addWidget(copyAnyway_);
    auto* row = new QWidget(this);
    row->setLayout(buttons);
    content_->addWidget(row);
}

}  // namespace tomery::app
