/*
 * Builds the reading surface as two stacked layers, a cover and the web view, above a footer row,
 * and keeps them in step with the session, the preferences and the desktop's dark state. Phase
 * changes go to followPhase(), which shows or hides the cover and ends in followPlace() for the
 * footer. Style and dark-state changes go to restyle(), which styles the page and then the window.
 * applyColourScheme() changes the palette of the whole window, not just of this view, so it
 * records what it replaced, and the destructor gives it back.
 */
#include "ReaderView.hpp"

#include "Tomery/Common/ElidedLabel.hpp"
#include "Tomery/Common/OpenRecorder.hpp"
#include "Tomery/ReaderPage/ReaderPage.hpp"
#include "Tomery/ReaderPage/SystemAppearance.hpp"
#include "Tomery/Common/PaletteSymbol.hpp"
#include "Tomery/Common/SymbolIcon.hpp"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <QStackedLayout>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWebEngineView>

namespace tomery::app {

using catalog::ReaderTheme;

namespace {

constexpr const char* cannotRead = "Tomery can\u2019t read this book";
constexpr const char* damaged = "The file may be protected or damaged.";

// The progress track on a dark window: three times as light as the page around it.
const QColor darkTrack(0x6b, 0x6a, 0x66);

// Replaces the listed roles in all colour groups, so disabled text gets the same colour as enabled
// text. Roles not listed, such as the highlight, keep the values of the palette passed in.
QPalette darkPalette(QPalette palette) {
    const QColor window(0x1f, 0x1f, 0x21), base(0x16, 0x16, 0x18), text(0xe6, 0xe4, 0xdf), button(0x2c, 0x2c, 0x2f);
    palette.setColor(QPalette::Window, window);
    palette.setColor(QPalette::WindowText, text);
    palette.setColor(QPalette::Base, base);
    palette.setColor(QPalette::AlternateBase, window);
    palette.setColor(QPalette::Text, text);
    palette.setColor(QPalette::Button, button);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::PlaceholderText, QColor(0x8e, 0x8c, 0x88));
    palette.setColor(QPalette::ToolTipBase, button);
    palette.setColor(QPalette::ToolTipText, text);
    return palette;
}

// The desktop's default app, or the launch's record of opens while it keeps one.
void openInDefaultApp(const QUrl& url) {
    if (auto& recorder = OpenRecorder::handler(); recorder && url.isLocalFile())
        return recorder("Open with Default App", {std::filesystem::path(url.toLocalFile().toStdString())});
    ReaderSession::openWithDesktop(url);
}

QLabel* plain(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    return label;
}

}  // namespace

bool ReaderView::prefersDark(const ReaderStyle& style, bool isDark) {
    // The dark theme counts only when the style matches the system and the desktop is dark;
    // otherwise the light theme is used, even on a dark desktop. Since the page colour decides, a
    // dark page chosen as the light theme still gives true.
    const auto id = style.matchesSystem && isDark ? style.darkTheme : style.lightTheme;
    const auto theme = ReaderTheme::theme(id);
    // An id without a theme falls back to the style's own page colour. The bound is strict: 0.17
    // is dark, 0.18 is not.
    const auto luminance = ReaderTheme::luminance(theme ? theme->page : style.customPage);
    return luminance && *luminance < 0.18;
}

QWidget* ReaderView::makeCannotReadScreen(QWidget* parent) {
    auto* screen = new QWidget(parent);
    auto* column = new QVBoxLayout(screen);
    column->setAlignment(Qt::AlignCenter);
    auto* icon = new QLabel(screen);
    icon->setPixmap(symbolIcon("book.closed").pixmap(40, 40));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);
    auto* title = plain(cannotRead, screen);
    auto big = title->font();
    big.setPointSizeF(big.pointSizeF() * 1.4);
    big.setBold(true);
    title->setFont(big);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);
    return screen;
}

ReaderView::ReaderView(std::shared_ptr<ReaderSession> session, platform::PreferenceStore& preferences,
                       OpenFile openFile, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), preferences_(preferences), storage_(preferences),
      openFile_(openFile ? std::move(openFile) : OpenFile(openInDefaultApp)) {
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Base);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* surface = new QWidget(this);
    auto* layers = new QStackedLayout(surface);
    // StackAll keeps the web view visible beneath the cover, so it has its real size while the
    // book loads. The default mode would hide every layer but the current one.
    layers->setStackingMode(QStackedLayout::StackAll);
    cover_ = new QWidget(surface);
    cover_->setAutoFillBackground(true);
    cover_->setBackgroundRole(QPalette::Base);
    auto* coverColumn = new QVBoxLayout(cover_);
    spinner_ = new QProgressBar(cover_);
    spinner_->setRange(0, 0);
    spinner_->setTextVisible(false);
    spinner_->setFixedSize(64, 6);
    spinner_->setAccessibleName("Loading");
    coverColumn->addWidget(spinner_, 0, Qt::AlignCenter);
    failure_ = makeCannotReadScreen(cover_);
    // Relies on makeCannotReadScreen() using a QVBoxLayout; with another layout type this cast
    // would still compile but be invalid.
    auto* failureColumn = static_cast<QVBoxLayout*>(failure_->layout());
    failureText_ = plain({}, failure_);
    failureText_->setAlignment(Qt::AlignCenter);
    failureText_->setWordWrap(true);
    failureColumn->addWidget(failureText_);
    openDefault_ = new QPushButton("Open with Default App", failure_);
    failureColumn->addWidget(openDefault_, 0, Qt::AlignCenter);
    connect(openDefault_, &QPushButton::clicked, this, [this] { openFile_(session_->fileURL()); });
    coverColumn->addWidget(failure_, 0, Qt::AlignCenter);
    layers->addWidget(cover_);
    // Decided once, here: a session without a page at this point leaves `webView_` null for the
    // life of the view. The web view does not take ownership of the page.
    if (const auto& page = session_->page()) {
        webView_ = new QWebEngineView(surface);
        webView_->setPage(page.get());
        layers->addWidget(webView_);
    }
    layers->setCurrentWidget(cover_);
    column->addWidget(surface, 1);

    auto* footer = new QWidget(this);
    footer_ = footer;
    auto* row = new QHBoxLayout(footer);
    row->setContentsMargins(12, 6, 12, 6);
    row->setSpacing(10);
    auto small = footer->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    footer->setFont(small);
    QPalette dim = footer->palette();
    // The footer's labels inherit this palette and so are dimmed. Being set explicitly, the colour
    // no longer follows the window's, and applyColourScheme() has to renew it.
    dim.setColor(QPalette::WindowText, dim.color(QPalette::PlaceholderText));
    footer->setPalette(dim);
    // `script` is kept as a bare pointer until the click, so callers must pass string literals.
    // The page is fetched anew at each click and may be missing.
    auto pageButton = [this, footer](const char* name, const char* symbol, const char* help, const char* script) {
        auto* button = new QToolButton(footer);
        button->setAutoRaise(true);
        button->setIcon(paletteSymbol(symbol, button));
        button->setToolTip(help);
        button->setAccessibleName(name);
        // A click leaves the keyboard focus where it was, for example in the page.
        button->setFocusPolicy(Qt::NoFocus);
        connect(button, &QToolButton::clicked, this, [this, script] {
            if (const auto& page = session_->page()) page->call(script);
        });
        return button;
    };
    previous_ = pageButton("Previous Page", "chevron.left", "Previous page (\u2190)", "prev");
    row->addWidget(previous_);
    chapter_ = new ElidedLabel(footer);
    chapter_->setMaximumWidth(260);
    chapter_->setMinimumWidth(40);
    row->addWidget(chapter_);
    progress_ = new QProgressBar(footer);
    progress_->setRange(0, 1000);
    progress_->setTextVisible(false);
    progress_->setFixedHeight(4);
    progress_->setAccessibleName("Progress");
    row->addWidget(progress_, 1);
    progressText_ = plain({}, footer);
    row->addWidget(progressText_);
    next_ = pageButton("Next Page", "chevron.right", "Next page (\u2192 or Space)", "next");
    row->addWidget(next_);
    column->addWidget(footer);

    // Each entry makes a new style from the current one. Ctrl+= enlarges without Shift on
    // keyboards where plus is the shifted equals key.
    const std::array<std::pair<QKeySequence, std::function<ReaderStyle(const ReaderStyle&)>>, 4> sizes{{
        {QKeySequence(Qt::CTRL | Qt::Key_Plus), [](const ReaderStyle& s) { return s.larger(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_Equal), [](const ReaderStyle& s) { return s.larger(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_Minus), [](const ReaderStyle& s) { return s.smaller(); }},
        {QKeySequence(Qt::CTRL | Qt::Key_0),
         [](const ReaderStyle& s) {
             ReaderStyle next = s;
             next.textSize = 100;
             return next;
         }},
    }};
    for (const auto& [keys, change] : sizes) {
        auto* shortcut = new QShortcut(keys, this);
        // The keys work only while the focus is in this view or one of its children; the default
        // context would let them fire from anywhere in the window.
        shortcut->setContext(Qt::WidgetWithChildrenShortcut);
        // Only the storage is written here; the page gets the new style through the storage's
        // changed signal and restyle().
        connect(shortcut, &QShortcut::activated, this, [this, change] { storage_.setStyle(change(storage_.style())); });
    }

    connect(session_.get(), &ReaderSession::phaseChanged, this, &ReaderView::followPhase);
    for (auto signal : {&ReaderSession::chapterChanged, &ReaderSession::fractionChanged,
                        &ReaderSession::minutesLeftChanged, &ReaderSession::pageInChapterChanged})
        connect(session_.get(), signal, this, &ReaderView::followPlace);
    connect(&preferences_, &platform::PreferenceStore::changed, this, [this](const QString& key) {
        // The progress text is worked out from the flow as well as from the chosen kind of
        // progress, so either key makes it stale.
        if (key == "readerProgress" || key == "readerFlow") followPlace();
    });
    connect(&storage_, &ReaderStyleStorage::changed, this, &ReaderView::restyle);
    connect(&SystemAppearance::shared(), &SystemAppearance::isDarkChanged, this, &ReaderView::restyle);
    followPhase();
    followPlace();
}

ReaderView::~ReaderView() {
    // Being a QPointer, it reads as null once that window has been destroyed, and nothing is
    // restored then.
    if (darkened_) darkened_->setPalette(before_);
}

QLabel* ReaderView::chapter() const { return chapter_; }

void ReaderView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Done on showing rather than in the constructor, because window() depends on where the view
    // has been placed by then.
    applyColourScheme();
    if (spinnerStarted_) return;
    spinnerStarted_ = true;
    // Started by the first show only. A book that is ready 80 ms after it never shows the spinner;
    // once the flag is set it stays set, so a later loading phase would show the spinner at once.
    // With `this` as context, the call is dropped if the view is deleted first.
    QTimer::singleShot(100, this, [this] {
        showsSpinner_ = true;
        followPhase();
    });
}

void ReaderView::followPhase() {
    const auto& phase = session_->phase();
    using Kind = ReaderSession::Phase::Kind;
    cover_->setVisible(phase.kind != Kind::reading);
    if (phase.kind != Kind::reading) cover_->raise();
    spinner_->setVisible(phase.kind == Kind::loading && showsSpinner_);
    failure_->setVisible(phase.kind == Kind::failed);
    failureText_->setText(phase.reason.empty() ? QString(damaged) : QString::fromStdString(phase.reason));
    followPlace();
}

void ReaderView::followPlace() {
    const auto& chapter = session_->chapter();
    chapter_->setText(chapter ? QString::fromStdString(*chapter) : QStringLiteral(" "));
    // Clamped first, then cut to whole thousandths: 0.4567 gives 456, and 1.2 gives 1000.
    progress_->setValue(static_cast<int>(std::clamp(session_->fraction(), 0.0, 1.0) * 1000));
    // A missing preference goes in as empty text; text that readerProgressFrom() does not accept
    // gives timeLeft.
    const auto progress =
        readerProgressFrom(preferences_.text("readerProgress").value_or("")).value_or(ReaderProgress::timeLeft);
    const auto flow = storage_.style().flow;
    progressText_->setText(QString::fromStdString(session_->progressText(progress, flow)));
}

void ReaderView::restyle() {
    if (const auto& page = session_->page()) page->setStyle(storage_.style());
    applyColourScheme();
}

void ReaderView::applyColourScheme() {
    QWidget* host = window();
    if (!host) return;
    const bool dark = prefersDark(storage_.style(), SystemAppearance::shared().isDark());
    // `darkened_` tells whether this view has already changed the window. The old palette is saved
    // only on the way from light to dark; going from one dark theme to another ends in the return
    // below, so `before_` is not overwritten with dark colours.
    if (dark && !darkened_) {
        darkened_ = host;
        before_ = host->palette();
        host->setPalette(darkPalette(before_));
    } else if (!dark && darkened_) {
        darkened_->setPalette(before_);
        darkened_ = nullptr;
    } else {
        return;
    }
    // The footer's dimmed text and the progress track follow the window's colours (the footer set its own).
    const QPalette now = host->palette();
    QPalette dim = footer_->palette();
    dim.setColor(QPalette::WindowText, now.color(QPalette::PlaceholderText));
    footer_->setPalette(dim);
    QPalette track = progress_->palette();
    track.setColor(QPalette::Base, dark ? darkTrack : now.color(QPalette::Base));
    progress_->setPalette(track);
}

void ReaderView::keyPressEvent(QKeyEvent* event) {
    // Inside the page its own script answers Escape.
    if (event->key() == Qt::Key_Escape && !(webView_ && webView_->hasFocus())) {
        // With no web view there is no focus to test, so Escape reaches the session then too.
        session_->onEscape();
        return event->accept();
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tomery::app
