/*
 * Shows the followed series as a list with a detail panel, and an empty page when there are none.
 * `setEnvironment` starts a chain of observed queries whose results land in `series_`, `releases_`
 * and `checking_`; `rebuild` turns the first two into `rows_`, and `showRows` redraws when they
 * differ. The selection is not stored here: a click writes the window's scope, and the scope's
 * change signal brings back the highlight and detail. Store writes and checks are posted to the
 * `fetches` queue, so the GUI thread does not wait for them.
 */
#include "Tomery/Following/FollowingView.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "Metadata/WallClock.hpp"
#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Catalog/Observation/StatementRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "LibraryFS/Engine/NotificationPolicy.hpp"
#include "Metadata/RelativeDates.hpp"
#include "SeriesWatch/ReleaseChecker.hpp"
#include "SeriesWatch/ReleaseDate.hpp"

#include <QColor>
#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>

#include <array>
#include <chrono>

namespace tomery::app {

namespace {

// The title of the release checks' jobs.
constexpr std::array<std::string_view, 1> checkTitles = {serieswatch::ReleaseChecker::jobTitle};

using Scope = catalog::BookFilter::Scope;

QString text(const std::string& s) { return QString::fromStdString(s); }

// Names, titles and errors are data, and a QLabel left to itself guesses whether its text is rich.
// Forcing plain text shows any markup in them literally.
QLabel* plainLabel(const QString& content, QWidget* parent) {
    auto* label = new QLabel(content, parent);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void secondary(QLabel* label) { label->setStyleSheet(QStringLiteral("color: palette(placeholder-text);")); }

QLabel* caption(const QString& content, QWidget* parent) {
    auto* label = plainLabel(content, parent);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    return label;
}

QColor badgeColour(FollowingRow::Find::Kind kind) {
    switch (kind) {
        case FollowingRow::Find::Kind::out: return {34, 160, 60};
        case FollowingRow::Find::Kind::announced: return {230, 130, 0};
        case FollowingRow::Find::Kind::maybe: break;
    }
    return {128, 128, 128};
}

// Builds badge, title and optional date from left to right. The closing stretch takes the spare
// width, so the three stay together at the left.
QWidget* findLine(const FollowingRow::Find& find, QWidget* parent) {
    auto* line = new QWidget(parent);
    auto* layout = new QHBoxLayout(line);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    auto* badge = caption(QString::fromLatin1(FollowingRow::badge(find.kind)), line);
    QFont bold = badge->font();
    bold.setBold(true);
    badge->setFont(bold);
    // The kind's colour on an opaque 18 % tint of it, so that the badge stays readable on a selected row.
    const QColor colour = badgeColour(find.kind);
    // Blends 82 % white with 18 % of the colour, channel by channel, cutting off fractions. The
    // green for OUT, (34, 160, 60), gives a fill of (215, 237, 219).
    const auto mix = [](int base, int tint) { return static_cast<int>(base * 0.82 + tint * 0.18); };
    const QColor fill(mix(255, colour.red()), mix(255, colour.green()), mix(255, colour.blue()));
    badge->setStyleSheet(QStringLiteral("color: %1; background: %2; border-radius: 4px; padding: 0 5px;")
                             .arg(colour.name(), fill.name()));
    badge->setAccessibleName(QString::fromLatin1(FollowingRow::badge(find.kind)));
    layout->addWidget(badge);
    layout->addWidget(plainLabel(text(find.title), line));
    if (find.date) {
        auto* date = plainLabel(text(*find.date), line);
        secondary(date);
        layout->addWidget(date);
    }
    layout->addStretch(1);
    return line;
}

// Lays out one row in four columns. Name, holdings and status have fixed widths (220, 90 and 110),
// and the finds take the rest, so the columns line up between rows although each row is a separate
// widget.
QWidget* rowWidget(const FollowingRow& row, QWidget* parent) {
    auto* widget = new QWidget(parent);
    auto* layout = new QHBoxLayout(widget);
    layout->setContentsMargins(6, 4, 6, 4);
    layout->setSpacing(12);

    auto* nameColumn = new QWidget(widget);
    nameColumn->setFixedWidth(220);
    auto* names = new QVBoxLayout(nameColumn);
    names->setContentsMargins(0, 0, 0, 0);
    names->setSpacing(2);
    auto* name = plainLabel(text(row.name), nameColumn);
    QFont semibold = name->font();
    semibold.setWeight(QFont::DemiBold);
    name->setFont(semibold);
    auto* author = caption(text(row.author), nameColumn);
    secondary(author);
    names->addWidget(name);
    names->addWidget(author);
    author->setVisible(!row.author.empty());
    layout->addWidget(nameColumn, 0, Qt::AlignTop);

    auto* have = plainLabel(text(row.have), widget);
    have->setFixedWidth(90);
    QFont digits = have->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamily(QStringLiteral("monospace"));
    have->setFont(digits);
    layout->addWidget(have, 0, Qt::AlignTop);

    auto* findsColumn = new QWidget(widget);
    auto* finds = new QVBoxLayout(findsColumn);
    finds->setContentsMargins(0, 0, 0, 0);
    finds->setSpacing(3);
    if (row.finds.empty()) {
        auto* nothing = plainLabel(QStringLiteral("Nothing new"), findsColumn);
        secondary(nothing);
        finds->addWidget(nothing);
    }
    for (const auto& find : row.finds) finds->addWidget(findLine(find, findsColumn));
    layout->addWidget(findsColumn, 1, Qt::AlignTop);

    // A failed check replaces the time of the last check with "Failed"; the full problem text
    // moves to the tooltip, and the detail panel shows it as well.
    auto* status = caption(row.problem ? QStringLiteral("Failed") : text(row.checked), widget);
    status->setFixedWidth(110);
    status->setAlignment(Qt::AlignRight | Qt::AlignTop);
    if (row.problem) status->setStyleSheet(QStringLiteral("color: rgb(210, 40, 40);"));
    else secondary(status);
    status->setToolTip(row.problem ? text(*row.problem) : QStringLiteral("Last checked ") + text(row.checked));
    layout->addWidget(status, 0, Qt::AlignTop);
    WalkTargets::label(widget, QStringLiteral("following:") + text(row.name));
    return widget;
}

// Gives null when the scope is another place, or the Following place with no series chosen. The
// result points into the scope passed in, so it must not be used after that scope has been
// replaced.
const std::string* followedName(const Scope& scope) {
    const auto* following = scope.as<Scope::Following>();
    return following && following->seriesName ? &*following->seriesName : nullptr;
}

}  // namespace

// Builds the widgets before connecting to the scope and calling `showRows` at the end, because
// that call already reaches the list, the detail layout and the buttons. The environment is still
// empty then, so the view starts on the empty page with Check Now disabled.
FollowingView::FollowingView(BrowseState& state, QWidget* parent) : QWidget(parent), state_(state) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The window's title and subtitle name the place; this bar holds its one command.
    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(12, 8, 12, 8);
    bar->addStretch(1);
    checkNow_ = new QToolButton(this);
    checkNow_->setText(QStringLiteral("Check Now"));
    checkNow_->setIcon(symbolIcon("arrow.clockwise"));
    checkNow_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    checkNow_->setToolTip(QStringLiteral("Look for new volumes in every followed series now"));
    WalkTargets::label(checkNow_, QStringLiteral("Check Now"));
    connect(checkNow_, &QToolButton::clicked, this, [this] { runCheck(std::nullopt); });
    bar->addWidget(checkNow_);
    layout->addLayout(bar);

    pages_ = new QStackedWidget(this);
    empty_ = new EmptyStateView(pages_);
    empty_->setContent({QStringLiteral("Not Following Any Series"), QStringLiteral("bell"),
                        QStringLiteral("Right-click a series’ header, or use Follow in the inspector, to hear when a "
                                       "new volume is announced or out.")});
    // The order of the two `addWidget` calls on the stack matters: `showRows` picks the empty page
    // as index 0 and the list page as index 1.
    pages_->addWidget(empty_);

    auto* listPage = new QWidget(pages_);
    auto* listLayout = new QVBoxLayout(listPage);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(0);
    list_ = new QListWidget(listPage);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setAccessibleName(QStringLiteral("Followed series"));
    // A selected row keeps its colours readable: a light fill with the accent along its edge.
    list_->setStyleSheet(QStringLiteral("QListWidget::item:selected { background: palette(alternate-base); "
                                        "border-left: 3px solid palette(highlight); }"));
    connect(list_, &QListWidget::itemSelectionChanged, this, [this] { selectFromList(); });
    listLayout->addWidget(list_, 1);
    detail_ = new QWidget(listPage);
    detail_->setAutoFillBackground(true);
    detail_->setBackgroundRole(QPalette::AlternateBase);
    auto* detailLayout = new QHBoxLayout(detail_);
    detailLayout->setContentsMargins(16, 16, 16, 16);
    detailLayout->setSpacing(24);
    detailText_ = new QVBoxLayout;
    detailText_->setSpacing(6);
    detailLayout->addLayout(detailText_, 1);
    auto* showBooks = new QPushButton(QStringLiteral("Show Books"), detail_);
    auto* checkOne = new QPushButton(QStringLiteral("Check Now"), detail_);
    stopFollowing_ = new QPushButton(QStringLiteral("Stop Following"), detail_);
    for (auto* button : {showBooks, checkOne, stopFollowing_}) detailLayout->addWidget(button, 0, Qt::AlignTop);
    WalkTargets::label(showBooks, QStringLiteral("Show Books"));
    WalkTargets::label(checkOne, QStringLiteral("Check Now"));
    // The detail buttons are made once and read the series from the scope when clicked, so they
    // follow the selection without being connected again for each row.
    connect(showBooks, &QPushButton::clicked, this, [this] {
        if (const auto* name = followedName(state_.scope())) state_.goTo(Scope::series(*name));
    });
    connect(checkOne, &QPushButton::clicked, this, [this] {
        if (const auto* name = followedName(state_.scope())) runCheck(*name);
    });
    connect(stopFollowing_, &QPushButton::clicked, this, [this] {
        const auto* current = followedName(state_.scope());
        if (!current || !environment_.store) return;
        // The name is copied because `current` points into the scope that the next statement
        // replaces. The selection is cleared before the unfollow is posted, so the scope no longer
        // names a series that is about to leave the list.
        const std::string name = *current;
        state_.setScope(Scope::following());
        SeriesFollowing::unfollow(followContext(), name, true,
                                  environment_.undoStack ? environment_.undoStack() : nullptr);
    });
    listLayout->addWidget(detail_);
    detail_->hide();
    pages_->addWidget(listPage);
    layout->addWidget(pages_, 1);

    connect(&state_, &BrowseState::scopeChanged, this, [this] { showSelection(); });
    state_.markListHasLoaded();
    showRows();
}

FollowingView::~FollowingView() = default;

double FollowingView::now() const {
    if (environment_.now) return environment_.now();
    return metadata::secondsNow();
}

// "Series" is the same in singular and plural, so 0 gives "0 series" and 1 gives "1 series".
QString FollowingView::subtitle() const {
    return rows_.size() == 1 ? QStringLiteral("1 series") : QString::number(rows_.size()) + QStringLiteral(" series");
}

bool FollowingView::checkNowEnabled() const { return checkNow_->isEnabled(); }

bool FollowingView::checkNow(libraryfs::ReleaseChecking& checker) { return checker.checkNow(std::nullopt); }

// Without queries, `work` and `main` stay unset, and the follow commands then return without doing
// anything.
SeriesFollowing::Context FollowingView::followContext() const {
    SeriesFollowing::Context context;
    context.store = environment_.store;
    if (environment_.queries) {
        context.work = environment_.queries->parts().fetches;
        context.main = environment_.queries->parts().main;
    }
    context.now = environment_.now;
    return context;
}

// The old handles go first, so that the former observations are let go before the state they feed
// is reset. The lists and the job count are emptied before `rebuild`, which therefore shows an
// empty view until `load` delivers; without queries it stays empty.
void FollowingView::setEnvironment(Environment environment) {
    handles_.clear();
    environment_ = std::move(environment);
    series_.clear();
    releases_.clear();
    checking_ = 0;
    rebuild();
    load();
}

// Starts three observations in a row: summaries, then releases, then the count of running checks.
// Each one passes two callbacks, and the second, given the first result, also starts the next
// load. That happens even if the first result is a failure, so one failing query doesn't hold up
// the others.
void FollowingView::load() {
    auto queries = environment_.queries;
    if (!queries) return;
    using Summaries = catalog::FixedSQLRequest<catalog::FollowedSeriesSummary>;
    using Releases = catalog::FixedSQLRequest<catalog::SeriesRelease>;
    // The callbacks can run after the view is gone. The guarded pointer is null by then, and each
    // callback tests it before touching a member.
    QPointer<FollowingView> self(this);
    // One after another, each on its own quiet scheduler; a load that fails leaves its list as it was.
    const auto loadChecking = [self, queries] {
        if (!self) return;
        const auto take = [self](const ViewQueries::Result<catalog::StatementCountRequest>& count) {
            // A failed or empty result leaves the last count in place, and with it the state of
            // the button.
            if (!self || !count || !*count) return;
            self->checking_ = **count;
            self->updateCheckNow();
        };
        self->handles_.push_back(queries->follow(
            queries->key(catalog::StatementCountRequest(catalog::WindowQueries::runningJobsCount(checkTitles)),
                         queries->scheduler()),
            take, take));
    };
    const auto loadReleases = [self, queries, loadChecking] {
        if (!self) return;
        const auto take = [self](const ViewQueries::Result<Releases>& releases) {
            // Besides failures, a result equal to the current list is ignored, which saves a
            // rebuild. The same test guards the summaries below.
            if (!self || !releases || !*releases || **releases == self->releases_) return;
            self->releases_ = **releases;
            self->rebuild();
        };
        self->handles_.push_back(queries->follow(
            queries->key(catalog::SeriesFollowStore::releasesQuery(), queries->scheduler()), take,
            [take, loadChecking](const ViewQueries::Result<Releases>& first) {
                take(first);
                loadChecking();
            }));
    };
    // Summaries come first because they decide which rows exist. Until the releases arrive, the
    // rows can already be shown with "Nothing new" in the finds column.
    const auto take = [self](const ViewQueries::Result<Summaries>& series) {
        if (!self || !series || !*series || **series == self->series_) return;
        self->series_ = **series;
        self->rebuild();
    };
    handles_.push_back(queries->follow(queries->key(catalog::FollowedSeriesSummary::query(), queries->scheduler()), take,
                                       [take, loadReleases](const ViewQueries::Result<Summaries>& first) {
                                           take(first);
                                           loadReleases();
                                       }));
}

// Derives the rows anew from both lists. It runs after either list changes, so it has to cope with
// one of them still being empty.
void FollowingView::rebuild() {
    // The time is read once, so the day that separates OUT from ANNOUNCED and the relative times
    // of all rows refer to the same moment.
    const double current = now();
    const auto today = serieswatch::ReleaseDate::dayString(
        std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<double>(current))));
    FollowingRow::Texts texts;
    texts.relative = [current](double seconds) { return metadata::text::relativeDateInWords(seconds, current); };
    texts.dateText = [](const std::string& date) { return libraryfs::NotificationPolicy::releaseDateText(date); };
    auto rows = FollowingRow::build(series_, releases_, today, texts);
    // Redrawing throws away every row widget, so it is done just when something visible differs.
    // Relative times are part of the comparison: "2 hours ago" turning into "3 hours ago" is a
    // difference.
    if (rows != rows_) {
        rows_ = std::move(rows);
        showRows();
    }
    // Everything found counts as seen once this place has shown it.
    const bool unseen = std::ranges::any_of(releases_, [](const auto& r) { return !r.seenAt; });
    if (unseen && environment_.store && environment_.queries)
        environment_.queries->parts().fetches->post([store = environment_.store, current] { (void)store->markAllSeen(current); });
}

// Redraws the whole list from `rows_`, then brings the page, the button, the selection and the
// title into line. Items are added in row order, which `selectFromList` relies on when it uses a
// list position as an index into `rows_`.
void FollowingView::showRows() {
    // Clearing the list can change its selection. Without this flag, `selectFromList` would take
    // that for a click and drop the chosen series from the scope.
    updatingSelection_ = true;
    list_->clear();
    for (const auto& row : rows_) {
        auto* item = new QListWidgetItem(list_);
        item->setData(Qt::UserRole, QVariant::fromValue<qlonglong>(row.id));
        item->setData(Qt::AccessibleTextRole, QStringLiteral("following:") + text(row.name));
        auto* widget = rowWidget(row, list_);
        // An item does not take its height from the widget set on it, so the size has to be handed
        // over.
        item->setSizeHint(widget->sizeHint());
        list_->setItemWidget(item, widget);
    }
    updatingSelection_ = false;
    pages_->setCurrentIndex(rows_.empty() ? 0 : 1);
    updateCheckNow();
    showSelection();
    emit titleChanged();
}

// Finds the row for the series in the scope by exact name. With no name in the scope, or a name
// that has no row, the index stays -1, the highlight is cleared and the detail is hidden.
void FollowingView::showSelection() {
    const auto* name = followedName(state_.scope());
    const FollowingRow* selected = nullptr;
    int index = -1;
    for (std::size_t i = 0; name && i < rows_.size(); ++i) {
        if (rows_[i].name == *name) {
            selected = &rows_[i];
            index = static_cast<int>(i);
            break;
        }
    }
    // The flag keeps this change, made in code, from being written back to the scope as if the
    // user had clicked.
    updatingSelection_ = true;
    if (index < 0) list_->clearSelection();
    else list_->setCurrentRow(index);
    updatingSelection_ = false;
    showDetail(selected);
}

// Writes the user's choice to the scope; the highlight and detail then follow through
// `scopeChanged`. An empty selection means the Following place without a series. The bounds test
// keeps that same scope if the list and `rows_` ever disagree.
void FollowingView::selectFromList() {
    if (updatingSelection_) return;
    const auto items = list_->selectedItems();
    Scope scope = Scope::following();
    if (!items.isEmpty()) {
        const auto row = static_cast<std::size_t>(list_->row(items.front()));
        if (row < rows_.size()) scope = Scope::following(rows_[row].name);
    }
    // Choosing the series that the scope already names needs no write, and so no further round of
    // signals.
    if (scope != state_.scope()) state_.setScope(scope);
}

// Rebuilds the text part of the detail panel from nothing each time. A null row empties and hides
// it. The pointer goes into `rows_`, so it is good for the length of this call and must not be
// kept.
void FollowingView::showDetail(const FollowingRow* row) {
    // Taking an item out of a layout passes the item to the caller but leaves its widget with the
    // parent, so both are deleted. Otherwise old labels would stay visible under the new ones.
    while (auto* item = detailText_->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    detail_->setVisible(row != nullptr);
    if (!row) return;
    auto* name = plainLabel(text(row->name), detail_);
    QFont headline = name->font();
    headline.setBold(true);
    name->setFont(headline);
    detailText_->addWidget(name);
    auto* summary = plainLabel(QStringLiteral("You have ") + text(row->have) + QStringLiteral(". Last checked ") +
                                   text(row->checked) + QStringLiteral("."),
                               detail_);
    secondary(summary);
    detailText_->addWidget(summary);
    if (row->problem) {
        auto* problem = plainLabel(text(*row->problem), detail_);
        problem->setStyleSheet(QStringLiteral("color: rgb(210, 40, 40);"));
        problem->setWordWrap(true);
        detailText_->addWidget(problem);
    }
    bool maybe = false;
    for (const auto& find : row->finds) {
        // This comes before the link test, so a maybe without a link still brings up the note
        // below.
        maybe = maybe || find.kind == FollowingRow::Find::Kind::maybe;
        if (!find.link) continue;
        auto* link = new QLabel(detail_);
        link->setTextFormat(Qt::RichText);
        // This label is rich text, unlike the others, so address and title are escaped to keep
        // quotes and angle brackets from ending the tag. Passing both values to one `arg` call
        // fills them in together, so a "%20" in the address is not taken for a placeholder.
        link->setText(QStringLiteral("<a href=\"%1\">%2</a>")
                          .arg(text(*find.link).toHtmlEscaped(),
                               (text(find.title) + QStringLiteral(" on ") + text(find.source)).toHtmlEscaped()));
        WalkTargets::label(link, QStringLiteral("release: ") + text(find.title));
        // The handler keeps its own copy, because the row it came from is replaced at the next
        // changed rebuild.
        const std::string address = *find.link;
        connect(link, &QLabel::linkActivated, this, [this, address] {
            if (environment_.openLink) environment_.openLink(address);
            else QDesktopServices::openUrl(QUrl(text(address)));
        });
        detailText_->addWidget(link);
    }
    if (maybe) {
        auto* note = caption(QStringLiteral("Maybe: the source gave no number, so these never notify."), detail_);
        secondary(note);
        detailText_->addWidget(note);
    }
    WalkTargets::label(stopFollowing_, QStringLiteral("Stop Following ") + text(row->name));
}

// Needs at least one row and no running check. With 3 rows and a count of 1 the button is
// disabled; it comes back when the observed count reaches 0.
void FollowingView::updateCheckNow() { checkNow_->setEnabled(!rows_.empty() && checking_ == 0); }

// Without a series, all followed series are checked. The checker blocks, so the call is posted.
// Its answer is dropped, since progress reaches the button through the observed job count.
void FollowingView::runCheck(std::optional<std::string> series) {
    if (!environment_.checker || !environment_.queries) return;
    environment_.queries->parts().fetches->post([checker = environment_.checker, series] {
        (void)checker->checkNow(series);
    });
}

}  // namespace tomery::app
