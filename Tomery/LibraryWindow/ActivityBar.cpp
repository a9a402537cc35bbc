/*
 * Shows the most pressing news about background work in a thin strip. Query deliveries write into
 * inputs_ and call rebuild(), as does the services' changed signal; rebuild() lets content() pick
 * one state from the inputs and the time, throws away the old widgets and builds the row anew. A
 * dismissal is just an id remembered in inputs_, so the next rebuild passes over that note or
 * batch. Notes other than an import's also end through noteTimer_, which records such a dismissal
 * itself.
 */
#include "ActivityBar.hpp"

#include "Tomery/Common/ElidedLabel.hpp"
#include "Tomery/Common/ProcessStart.hpp"

#include "Metadata/TextTools.hpp"
#include "Metadata/WallClock.hpp"
#include "Tomery/Common/SettingsRoute.hpp"
#include "Tomery/Common/SymbolIcon.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Catalog/Queries/WindowQueries.hpp"
#include "Catalog/Records/AmazonSyncStatus.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "LibraryFS/Engine/KindleEmailSending.hpp"
#include "LibraryFS/Engine/NotificationPolicy.hpp"

#include <QApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QToolButton>

#include <algorithm>
#include <chrono>

namespace tomery::app {

using catalog::AmazonSyncStatus;
using catalog::DeviceSummary;
using catalog::JobState;
using catalog::OwnerBatch;
using catalog::Person;

namespace {

// Compared with the job's title character by character to decide on the sign-in link, so it has to
// stay equal to the title the job runs under.
constexpr std::string_view amazonJobTitle = "Reading from Amazon";

double systemNow() {
    return metadata::secondsNow();
}

// A tooltip that shows its text as it is, whatever it looks like.
QString plainToolTip(const QString& text) {
    // Qt guesses from the text whether a tooltip is rich text. Forcing rich text and escaping the
    // content makes a title with angle brackets appear literally; an empty text stays empty, so no
    // tooltip shows.
    return text.isEmpty() ? QString() : QStringLiteral("<qt>") + text.toHtmlEscaped() + QStringLiteral("</qt>");
}

class Dot final : public QWidget {
public:
    Dot(QColor color, QWidget* parent) : QWidget(parent), color_(color) { setFixedSize(7, 7); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(color_);
        painter.drawEllipse(rect());
    }

private:
    QColor color_;
};

}  // namespace

bool ActivityBar::isImportJob(const std::string& title) {
    const auto& titles = libraryfs::NotificationPolicy::importJobTitles;
    return std::ranges::find(titles, title) != titles.end();
}

// Takes the first finished job with a detail, which is the latest one because `recent` is sorted
// newest first. Failed jobs and those without a detail are passed over.
std::optional<catalog::Job> ActivityBar::note(const std::vector<Job>& recent, std::optional<std::int64_t> dismissed,
                                              double now, double launchedAt) {
    auto candidate = std::ranges::find_if(
        recent, [](const Job& job) { return job.state == JobState::finished && job.detail.has_value(); });
    if (candidate == recent.end()) return std::nullopt;
    // Ends the search instead of moving on, so dismissing the latest note doesn't bring up an
    // older one.
    if (dismissed == candidate->id) return std::nullopt;
    // An import's note stays, but only for imports of this run.
    if (isImportJob(candidate->title))
        return candidate->finishedAt && *candidate->finishedAt >= launchedAt ? std::optional(*candidate) : std::nullopt;
    // A job finished at t stays a note until just before t + noteSeconds; one without an end time
    // is no note.
    if (candidate->finishedAt && now - *candidate->finishedAt < noteSeconds) return *candidate;
    return std::nullopt;
}

// The first connected device without an owner, in the order of the query. The question goes away
// when the device is unplugged or gets an owner.
std::optional<DeviceSummary> ActivityBar::newDevice(const Inputs& inputs) {
    for (const auto& device : inputs.devices)
        if (!device.personID && inputs.mounted.contains(device.id)) return device;
    return std::nullopt;
}

// Gives none once this very batch was dismissed or its age reaches batchSeconds; a later batch has
// another id and shows again.
std::optional<OwnerBatch> ActivityBar::batchNotice(const Inputs& inputs, double now) {
    if (!inputs.batch || inputs.dismissedBatch == inputs.batch->id) return std::nullopt;
    if (now - inputs.batch->createdAt >= batchSeconds) return std::nullopt;
    return inputs.batch;
}

// The order of the tests is the order of importance: running, failed, new device, then owner batch
// or note, and idle when nothing applies.
ActivityBar::Content ActivityBar::content(const Inputs& inputs, double now) {
    using State = Content::State;
    if (!inputs.running.empty()) return {State::running, inputs.running.front(), {}, {}};
    // Looks at the latest ended job alone, so a failure leaves the strip as soon as a later job
    // ends well.
    if (!inputs.recent.empty() && inputs.recent.front().state == JobState::failed)
        return {State::failed, inputs.recent.front(), {}, {}};
    if (auto device = newDevice(inputs)) return {State::newDevice, {}, device, {}};
    // Worked out before the batch because the two are compared. With a batch made at 100, a job
    // finished at 120 shows its note and one finished at 90 gives way. On a tie the batch wins,
    // and it can return once the newer note has expired.
    const auto job = note(inputs.recent, inputs.dismissedNote, now, inputs.launchedAt);
    // Of an owner batch and a note, the newer wins: a job that finished after the batch shows its result.
    if (auto batch = batchNotice(inputs, now); batch && !(job && job->finishedAt > batch->createdAt))
        return {State::ownerBatch, {}, {}, batch};
    if (job) return {State::note, job, {}, {}};
    return {};
}

// A total of 0 or 1 says nothing about progress, so the title stands alone; 3 of 12 adds ": 3 of
// 12".
QString ActivityBar::runningText(const Job& job) {
    const auto title = QString::fromStdString(job.title);
    if (job.total < 2) return title;
    // Counts as every other count of the app writes them ("3,000").
    return title + ": " + QString::fromStdString(metadata::text::countText(job.completed)) + " of " +
           QString::fromStdString(metadata::text::countText(job.total));
}

QString ActivityBar::failedText(const Job& job) {
    return QString::fromStdString(job.title) + " failed: " +
           (job.detail ? QString::fromStdString(*job.detail) : QString("unknown error"));
}

QString ActivityBar::batchText(const OwnerBatch& batch) {
    const auto summary = QString::fromStdString(batch.summary);
    if (batch.source == "assistant") return "Your assistant: " + summary + ".";
    return summary + ", from a device.";
}

ActivityBar::ActivityBar(Setup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup)) {
    setObjectName("activityBar");
    if (!setup_.services) setup_.services = &standIn_;
    if (!setup_.now) setup_.now = systemNow;
    // Decides which import notes belong to this run. If the start of the process is unknown, 0
    // lets any import with an end time count.
    inputs_.launchedAt = setup_.launchedAt ? *setup_.launchedAt : processStartedAt().value_or(0);
    setFixedHeight(28);
    row_ = new QHBoxLayout(this);
    row_->setContentsMargins(14, 0, 14, 0);
    row_->setSpacing(10);
    QFont caption = font();
    // pointSizeF() is -1 for a font sized in pixels; the lower bound keeps the size handed to Qt
    // positive.
    caption.setPointSizeF(std::max(1.0, caption.pointSizeF() * 0.85));
    setFont(caption);
    QPalette secondary = palette();
    secondary.setColor(QPalette::WindowText, secondary.color(QPalette::PlaceholderText));
    setPalette(secondary);

    noteTimer_.setSingleShot(true);
    noteTimer_.setTimerType(Qt::PreciseTimer);
    // Recording the id as dismissed ends the note even if noteSeconds hasn't passed yet by the
    // clock in `setup_.now`.
    connect(&noteTimer_, &QTimer::timeout, this, [this] {
        if (!timedNote_) return;
        inputs_.dismissedNote = timedNote_;
        timedNote_.reset();
        rebuild();
    });
    connect(setup_.services, &ActivityServices::changed, this, &ActivityBar::rebuild);

    if (setup_.queries) {
        // follow() writes into its slot by index, so the five places must exist first; the slot
        // numbers below have to stay distinct and under 5.
        handles_.resize(5);
        // The running jobs and the last eight ended ones come in one read, so that a job's end takes it out of
        // the running ones and shows its outcome in the same delivery. Its value goes at once, also while a list
        // scrolls, and its reads keep no gap: the rows are few.
        follow<Job>(
            0,
            catalog::WindowQueries::activityJobs(),
            [](Inputs& in, std::vector<Job> rows) {
                // Each delivery carries the complete rows, so both lists are emptied before they
                // are filled again.
                in.running.clear();
                in.recent.clear();
                for (auto& row : rows) (row.state == JobState::running ? in.running : in.recent).push_back(std::move(row));
                // content() shows the front one, so of several running jobs the one with the
                // lowest id is shown, steadily across deliveries.
                std::ranges::sort(in.running, {}, &Job::id);
                // Newest end first, with the higher id first on equal times. An empty end time
                // compares lower than any value, so such a job sorts last. note() and the failure
                // test rely on this order.
                std::ranges::sort(in.recent, [](const Job& a, const Job& b) {
                    return std::pair(a.finishedAt, a.id) > std::pair(b.finishedAt, b.id);
                });
            },
            true);
        follow<DeviceSummary>(1, std::string(DeviceSummary::everyDeviceSQL),
                              [](Inputs& in, std::vector<DeviceSummary> rows) { in.devices = std::move(rows); });
        follow<Person>(2, catalog::WindowQueries::people(),
                       [](Inputs& in, std::vector<Person> rows) { in.people = std::move(rows); });
        follow<OwnerBatch>(3, catalog::WindowQueries::latestAutomaticOwnerBatch(),
                           [](Inputs& in, std::vector<OwnerBatch> rows) {
                               in.batch = rows.empty() ? std::nullopt : std::optional(rows.front());
                           });
        follow<AmazonSyncStatus>(4, AmazonSyncStatus::rowQuery().sql,
                                 [](Inputs& in, std::vector<AmazonSyncStatus> rows) {
                                     in.amazonExpired =
                                         !rows.empty() && rows.front().session == catalog::AmazonSession::expired;
                                 });
    }
    // Draws the strip at once from what is known so far, without waiting for a first delivery.
    rebuild();
}

// Ties one fixed query to one slot: each good result is written into inputs_ by `apply`, then the
// strip is rebuilt. A failed read changes nothing, so the last known state stays visible.
template <class Record, class Apply>
void ActivityBar::follow(std::size_t slot, std::string sql, Apply apply, bool prompt) {
    using Request = catalog::FixedSQLRequest<Record>;
    auto deliver = [this, apply](const ViewQueries::Result<Request>& result) {
        if (!result) return;
        apply(inputs_, **result);
        rebuild();
    };
    auto key = setup_.queries->key(Request(std::move(sql)), setup_.queries->scheduler());
    if (prompt) {
        // Gap and scheduler are changed in this key alone; the other queries keep the shared
        // scheduler and its spacing.
        const auto& parts = setup_.queries->parts();
        key.gap = 0;
        key.scheduler = catalog::QuietScheduler(parts.edits, {}, parts.main, parts.clock,
                                                {.minimumGap = 0, .startWindow = 0, .recheck = 0.1});
    }
    handles_[slot] = setup_.queries->follow(key, std::function<void(const ViewQueries::Result<Request>&)>(deliver),
                                            std::function<void(const ViewQueries::Result<Request>&)>(deliver));
}

QString ActivityBar::text() const { return text_; }

QWidget* ActivityBar::addText(const QString& text, const QString& toolTip, bool elide) {
    auto* label = elide ? new ElidedLabel(this) : new QLabel(this);
    // Titles and details are data, so they are shown as plain text even where they look like
    // markup.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    // An elided text keeps to its own width, so what follows it (Show, Undo) sits beside it; it gives way when the
    // strip is too narrow.
    if (elide) label->setMinimumWidth(40);
    label->setToolTip(plainToolTip(toolTip));
    row_->addWidget(label);
    return label;
}

void ActivityBar::addDot(const QColor& color) { row_->addWidget(new Dot(color, this)); }

// Callers cast the result back to QPushButton to connect its click, so it must stay one.
QWidget* ActivityBar::addLink(const QString& title) {
    auto* button = new QPushButton(title, this);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    QPalette link = button->palette();
    link.setColor(QPalette::ButtonText, link.color(QPalette::Link));
    button->setPalette(link);
    row_->addWidget(button);
    return button;
}

void ActivityBar::openSettingsPane(const std::string& pane, bool signInToAmazon) {
    auto& route = SettingsRoute::shared();
    // Set before the pane is opened, so the request is already there when settings come up.
    if (signInToAmazon) route.setSignInToAmazon(true);
    if (!setup_.preferences) return;
    route.openPane(*setup_.preferences, pane, [open = setup_.openWindow] { open(Scene::settings); });
}

void ActivityBar::rebuild() {
    // Read afresh on each rebuild and before content(), which needs it to tell a connected device
    // from a merely known one.
    inputs_.mounted = setup_.services->connectedDeviceIDs();
    const double now = setup_.now();
    shown_ = content(inputs_, now);
    while (auto* item = row_->takeAt(0)) {
        // Deleted later, not at once: rebuild() can run inside the click of one of these very
        // widgets, as with Dismiss. The layout item has no such caller and is freed directly.
        if (auto* widget = item->widget()) widget->deleteLater();
        delete item;
    }
    using State = Content::State;
    const bool walk = WalkTargets::isActive();
    auto label = [walk](QWidget* control, const QString& walkLabel) {
        if (walk) WalkTargets::label(control, walkLabel);
        else control->setAccessibleName(walkLabel);
    };
    switch (shown_.state) {
    case State::running: {
        const Job& job = *shown_.job;
        auto* bar = new QProgressBar(this);
        bar->setFixedWidth(140);
        bar->setTextVisible(false);
        // QProgressBar counts in int, so 64-bit totals are clamped. A total of 0 becomes 1,
        // because a range from 0 to 0 would turn the bar into Qt's busy indicator.
        bar->setRange(0, static_cast<int>(std::clamp<std::int64_t>(std::max<std::int64_t>(job.total, 1), 1, INT32_MAX)));
        bar->setValue(static_cast<int>(std::clamp<std::int64_t>(job.completed, 0, bar->maximum())));
        row_->addWidget(bar);
        text_ = runningText(job);
        addText(text_, {}, false);
        // Stop appears just for jobs the engine can cancel. Its handler keeps the id by value,
        // since shown_ may describe another job by the time of the click.
        if (setup_.engine && setup_.engine->jobs()->canCancel(job.id)) {
            auto* stop = new QToolButton(this);
            stop->setIcon(symbolIcon("xmark.circle.fill"));
            stop->setText("Stop");
            stop->setAutoRaise(true);
            stop->setToolTip(plainToolTip("Stop " + QString::fromStdString(job.title)));
            stop->setAccessibleName("Stop");
            connect(stop, &QToolButton::clicked, this,
                    [jobs = setup_.engine->jobs(), id = job.id] { jobs->cancel(id); });
            row_->addWidget(stop);
        }
        break;
    }
    case State::failed: {
        const Job& job = *shown_.job;
        auto* symbol = new QLabel(this);
        symbol->setPixmap(symbolIcon("exclamationmark.triangle").pixmap(14, 14));
        row_->addWidget(symbol);
        text_ = failedText(job);
        // The tooltip holds the detail in full because the text in the strip may be elided.
        label(addText(text_, QString::fromStdString(job.detail.value_or("")), true),
              "failed: " + QString::fromStdString(job.title));
        // Sending jobs alone can be retried here, and the services may return no button at all.
        if (libraryfs::KindleEmailSending::isSendJob(job.title))
            if (auto* retry = setup_.services->makeRetryButton(job.id, this)) row_->addWidget(retry);
        // Both are needed: an Amazon read that failed for another reason gets no sign-in link.
        if (job.title == amazonJobTitle && inputs_.amazonExpired) {
            auto* signIn = addLink("Sign In Again…");
            label(signIn, "Amazon: Sign In Again from Activity");
            connect(static_cast<QPushButton*>(signIn), &QPushButton::clicked, this,
                    [this] { openSettingsPane("devices", true); });
        }
        break;
    }
    case State::newDevice: {
        const auto& device = *shown_.device;
        addDot(QColor(0x34, 0xc7, 0x59));
        text_ = "New device " + QString::fromStdString(device.name) + " connected. Whose is it?";
        label(addText(text_, {}, false), "Whose is it?");
        for (const auto& person : inputs_.people) {
            const QString title = person.isSelf ? QString("You") : QString::fromStdString(person.name);
            auto* button = new QPushButton(title, this);
            button->setAttribute(Qt::WA_MacSmallSize);
            label(button, "whose: " + title);
            // The ids are copied because this row may be rebuilt while the button waits for its
            // click. The handler redraws nothing itself.
            connect(button, &QPushButton::clicked, this,
                    [this, deviceID = device.id, personID = person.id] {
                        if (setup_.engine) setup_.services->assignOwner(deviceID, personID);
                    });
            row_->addWidget(button);
        }
        auto* someoneElse = new QPushButton("Someone Else…", this);
        label(someoneElse, "whose: Someone Else…");
        connect(someoneElse, &QPushButton::clicked, this, [this] { openSettingsPane("people", false); });
        row_->addWidget(someoneElse);
        break;
    }
    case State::ownerBatch: {
        const auto& batch = *shown_.batch;
        addDot(QColor(0xaf, 0x52, 0xde));
        text_ = batchText(batch);
        label(addText(text_, text_, true), text_);
        auto* undo = addLink("Undo");
        label(undo, "Undo owners");
        connect(static_cast<QPushButton*>(undo), &QPushButton::clicked, this, [this, id = batch.id] {
            if (setup_.engine) setup_.services->undoOwnerBatch(id);
        });
        auto* dismiss = new QToolButton(this);
        dismiss->setIcon(symbolIcon("xmark.circle.fill"));
        dismiss->setText("Dismiss");
        dismiss->setAutoRaise(true);
        dismiss->setAccessibleName("Dismiss");
        // The dismissal lives in memory alone; rebuilding at once lets a note or the idle text
        // take the place of the batch.
        connect(dismiss, &QToolButton::clicked, this, [this, id = batch.id] {
            inputs_.dismissedBatch = id;
            rebuild();
        });
        row_->addWidget(dismiss);
        break;
    }
    case State::note: {
        const Job& job = *shown_.job;
        auto* symbol = new QLabel(this);
        symbol->setPixmap(symbolIcon("checkmark.circle").pixmap(14, 14));
        row_->addWidget(symbol);
        // note() picks only jobs with a detail, so the empty fallback isn't reached.
        text_ = QString::fromStdString(job.detail.value_or(""));
        label(addText(text_, text_, true), text_);
        if (isImportJob(job.title)) {
            auto* show = addLink("Show");
            label(show, "Show Import History");
            connect(static_cast<QPushButton*>(show), &QPushButton::clicked, this,
                    [this] { setup_.openWindow(Scene::importHistory); });
        }
        break;
    }
    case State::idle:
        addDot(QColor(0x34, 0xc7, 0x59));
        text_ = "Library up to date";
        label(addText(text_, {}, false), text_);
        break;
    }
    row_->addStretch(1);
    // Runs on every rebuild, whatever state is shown, so a note's time also passes while a running
    // job covers it.
    restartNoteTimer();
}

void ActivityBar::restartNoteTimer() {
    // Keyed by the current note: a new note restarts the timer; an import note has none.
    const auto current = note(inputs_.recent, inputs_.dismissedNote, setup_.now(), inputs_.launchedAt);
    const std::optional<std::int64_t> key = current ? std::optional(current->id) : std::nullopt;
    // Rebuilds come often, for instance with each progress delivery. Returning on an unchanged id
    // keeps them from pushing the timeout back. For note 7 the first call starts the timer, later
    // ones return here, and after the timeout the id is empty and the timer stays off.
    if (key == noteKey_) return;
    noteKey_ = key;
    noteTimer_.stop();
    timedNote_.reset();
    // noteKey_ is already stored at this point, so an import note, which has no timeout, isn't
    // looked at again on each rebuild.
    if (!current || isImportJob(current->title)) return;
    timedNote_ = key;
    noteTimer_.start(setup_.noteTimeout);
}

}  // namespace tomery::app
