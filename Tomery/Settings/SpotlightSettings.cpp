/*
 * Shows the desktop search switch, the state of the index and a button that builds it again. Three
 * observations bring in the index state, the queued changes and the number of running jobs, and
 * refresh() redraws everything from those values and the library settings. The switch writes
 * through the settings model, whose changed signal leads back to refresh(). A rebuild request runs
 * on the workers, and its answer returns to the GUI executor, guarded by a flag that the
 * destructor clears.
 */
#include "SpotlightSettings.hpp"

#include "Tomery/Common/QtText.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedCountRequest.hpp"
#include "Catalog/Observation/StatementRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Records/SpotlightQueueRow.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Metadata/RelativeDates.hpp"
#include "Metadata/TextTools.hpp"
#include "Metadata/WallClock.hpp"
#include "Spotlight/SpotlightIndexer.hpp"

#include <QHBoxLayout>
#include <QVBoxLayout>

#include <array>
#include <chrono>

namespace tomery::app {

using catalog::SettingKeys;
using Indexer = spotlight::SpotlightIndexer;

namespace spotlighttexts {

// The first match wins. Running work hides the book count, and a state with neither a token nor an
// index date counts as not built even though its row exists.
std::string headline(const State& state, std::int64_t working) {
    if (working > 0) return "Updating\u2026";
    if (!state || (!state->token && !state->indexedAt)) return "Not built yet";
    if (state->books == 1) return "1 book in desktop search";
    return metadata::text::countText(state->books) + " books in desktop search";
}

// The order is the priority: an error outranks queued changes, which outrank running work, which
// outranks the date. With 3 changes queued and 1 job running, this line tells of the 3 changes
// while the headline says "Updating…". The error case sets the flag that makes refresh() draw the
// text in orange.
Detail detail(const State& state, std::int64_t working, std::int64_t queued, double now) {
    if (state && state->lastError) return {"Last try failed: " + *state->lastError, true};
    if (queued > 0) return {metadata::text::countText(queued) + " changes to add"};
    if (working > 0) return {"Adding books"};
    if (state && state->indexedAt) return {"Updated " + metadata::text::relativeDateInWords(*state->indexedAt, now)};
    return {"Builds a minute or two after Tomery opens."};
}

std::string footer(bool on) {
    return on ? "Tomery keeps its own index, kept up to date as books change. Nothing leaves this computer."
              : "Turning this off removes every Tomery book from desktop search.";
}

}  // namespace spotlighttexts

namespace {

// The titles of the indexer's jobs: a full build and an update.
constexpr std::array<std::string_view, 2> workTitles = {Indexer::buildTitle, Indexer::updateTitle};

// Changes a copy of the label's palette, so its other colour roles stay as they were.
void setTextColour(QLabel* label, const QColor& colour) {
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colour);
    label->setPalette(colours);
}

const QColor orange(255, 149, 0);

}  // namespace

SpotlightSettings::SpotlightSettings(SettingsContext context, QWidget* parent)
    : SettingsSection("Desktop Search", parent), context_(std::move(context)),
      library_(new LibrarySettingsModel(context_, this)) {
    auto* switchRow = new QWidget(this);
    auto* switchColumn = new QVBoxLayout(switchRow);
    switchColumn->setContentsMargins(0, 0, 0, 0);
    switchColumn->setSpacing(2);
    toggle_ = new QCheckBox("Show books in desktop search", switchRow);
    WalkTargets::label(toggle_, "Show books in desktop search");
    // clicked, unlike toggled, isn't emitted by setChecked(), so a redraw never writes the setting
    // back.
    connect(toggle_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::spotlight()).set(on); });
    switchColumn->addWidget(toggle_);
    auto* explanation = secondaryLabel(
        "Title, authors, series and tags, so your desktop's search finds a book and opens it here.", switchRow, false);
    explanation->setWordWrap(true);
    switchColumn->addWidget(explanation);
    addRow(switchRow);

    status_ = new QWidget(this);
    auto* statusLine = new QHBoxLayout(status_);
    statusLine->setContentsMargins(0, 0, 0, 0);
    auto* labels = new QVBoxLayout();
    labels->setSpacing(2);
    headline_ = plainLabel({}, status_);
    labels->addWidget(headline_);
    detail_ = plainLabel({}, status_);
    detail_->setWordWrap(true);
    labels->addWidget(detail_);
    statusLine->addLayout(labels, 1);
    rebuild_ = new QPushButton("Rebuild Index", status_);
    WalkTargets::label(rebuild_, "Rebuild Desktop Search Index");
    connect(rebuild_, &QPushButton::clicked, this, &SpotlightSettings::rebuild);
    statusLine->addWidget(rebuild_, 0, Qt::AlignVCenter);
    addRow(status_);

    problemLabel_ = secondaryLabel({}, this, true);
    problemLabel_->setWordWrap(true);
    addRow(problemLabel_);
    setFooter({});

    // "Updated …" is relative to the moment it is drawn.
    clock_ = new QTimer(this);
    clock_->setInterval(std::chrono::minutes(1));
    connect(clock_, &QTimer::timeout, this, &SpotlightSettings::refresh);
    clock_->start();

    connect(library_, &LibrarySettingsModel::changed, this, &SpotlightSettings::refresh);
    if (auto& queries = context_.queries) {
        using StateRequest = catalog::FixedSQLRequest<catalog::SpotlightIndexState>;
        std::function<void(const ViewQueries::Result<StateRequest>&)> onState =
            [this](const ViewQueries::Result<StateRequest>& result) {
                // A failed read keeps the last known state on show.
                if (!result) return;
                const auto& rows = **result;
                // No row becomes an empty state, which reads as "Not built yet" while no job runs.
                state_ = rows.empty() ? spotlighttexts::State{} : spotlighttexts::State{rows.front()};
                refresh();
            };
        stateObservation_ = queries->follow(
            queries->key(catalog::SpotlightIndexState::rowQuery(), queries->scheduler()), onState, onState);
        // Follows a count and stores it in the member that "into" points to. The handler outlives
        // this constructor, so it captures the member pointer by value; the reference to queries
        // is used only during the call.
        const auto followCount = [this, &queries](auto request, std::int64_t SpotlightSettings::* into) {
            using Request = decltype(request);
            std::function<void(const ViewQueries::Result<Request>&)> onCount =
                [this, into](const ViewQueries::Result<Request>& result) {
                    if (!result) return;
                    this->*into = **result;
                    refresh();
                };
            return queries->follow(queries->key(std::move(request), queries->scheduler()), onCount, onCount);
        };
        queueObservation_ = followCount(catalog::SpotlightQueueRow::countQuery(), &SpotlightSettings::queued_);
        // Counts running jobs with either title, so a full build and an update both disable the
        // button.
        jobsObservation_ = followCount(catalog::StatementCountRequest(catalog::WindowQueries::runningJobsCount(workTitles)),
                                       &SpotlightSettings::working_);
    }
    // Draws the rows before a first result has come, and is the first drawing when there are no
    // queries.
    refresh();
}

// An answer to rebuild() may still be waiting in the GUI queue. It checks this flag before it
// touches the section.
SpotlightSettings::~SpotlightSettings() { *alive_ = false; }

void SpotlightSettings::showEvent(QShowEvent* event) {
    // The timer may have last fired almost a minute ago, so the relative date is drawn again on
    // showing.
    SettingsSection::showEvent(event);
    refresh();
}

// Redraws from current values and keeps no record of what changed, so calling it again is harmless
// and each source of change can simply connect to it.
void SpotlightSettings::refresh() {
    const bool on = library_->snapshot().value(SettingKeys::spotlight());
    {
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(on);
    }
    // With the switch off, the whole status row is hidden, the rebuild button included.
    setRowVisible(status_, on);
    headline_->setText(qs(spotlighttexts::headline(state_, working_)));
    const auto detail = spotlighttexts::detail(state_, working_, queued_, metadata::secondsNow());
    detail_->setText(qs(detail.text));
    setTextColour(detail_, detail.failed ? orange : palette().color(QPalette::PlaceholderText));
    rebuild_->setEnabled(working_ == 0);
    WalkTargets::label(rebuild_, "Rebuild Desktop Search Index");
    setRowVisible(problemLabel_, problem_.has_value());
    setFooter(qs(spotlighttexts::footer(on)));
}

// The text is kept in problem_ too, because refresh() decides from it whether the row shows. No
// value clears the text and hides the row.
void SpotlightSettings::showProblem(std::optional<QString> problem) {
    problem_ = std::move(problem);
    problemLabel_->setText(problem_.value_or(QString()));
    setRowVisible(problemLabel_, problem_.has_value());
}

void SpotlightSettings::rebuild() {
    if (!context_.engine) return;
    // Clears the message of an earlier try, so that it can't be taken for the answer to this one.
    showProblem(std::nullopt);
    auto indexer = context_.engine->spotlight();
    if (!indexer) return;
    // May run on a worker thread, so it uses its own copies of the indexer and the GUI executor.
    // "this" is only carried along for the later step, and the weak pointer doesn't keep the flag
    // alive.
    auto ask = [indexer, gui = context_.gui, alive = std::weak_ptr<bool>(alive_), this] {
        const auto answer = indexer->rebuild();
        auto show = [alive, this, answer] {
            // Both checks count: the flag may be gone altogether, or still exist but have been set
            // to false by the destructor.
            if (auto living = alive.lock(); !living || !*living) return;
            using Kind = libraryfs::SpotlightIndexer::Rebuild::Kind;
            // The two refusals have a message. Other answers show none here, and a running build
            // appears through the job count.
            if (answer.kind == Kind::off) showProblem(QString(offProblem));
            else if (answer.kind == Kind::unavailable) showProblem(QString(unavailableProblem));
        };
        if (gui) gui->post(std::move(show));
        else show();
    };
    // The indexer answers once the build's job exists; the GUI thread doesn't wait for it.
    if (context_.workers) context_.workers->post(std::move(ask));
    else ask();
}

}  // namespace tomery::app
