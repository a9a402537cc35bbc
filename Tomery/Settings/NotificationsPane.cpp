/*
 * Builds a settings form whose controls write on user action and are filled again from what is
 * stored, so a change made elsewhere also shows. Switches and the import picker go to the
 * preference store, the release check switch goes to the library model, and both stores signal
 * back into one refresh. The token takes another path: jobs on a serial queue talk to the token
 * store and post their answers to the GUI thread. Those answers test a shared flag before touching
 * the pane, which may be gone by then.
 */
#include "NotificationsPane.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Engine/NotificationPolicy.hpp"
#include "Metadata/TextTools.hpp"

#include <QHBoxLayout>

namespace tomery::app {

using catalog::SettingKeys;
using ImportNotice = libraryfs::NotificationPolicy::ImportNotice;

namespace {

// A preference key with the value shown while nothing is stored under it. With an empty store the
// device box is unchecked and the other three are checked.
struct BoolPreference {
    const char* key;
    bool fallback;
};
constexpr BoolPreference longJobsKey{"notifyLongJobs", true};
constexpr BoolPreference deviceKey{"notifyDevice", false};
constexpr BoolPreference markedReadKey{"notifyMarkedRead", true};
constexpr BoolPreference newReleasesKey{"notifyNewReleases", true};
constexpr const char* importNoticeKey = "importNotice";

}  // namespace

NotificationsPane::NotificationsPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), library_(new LibrarySettingsModel(context_, this)) {
    // The queue runs its jobs in order on the shared workers, so a save made right after opening
    // cannot overtake the first load. Without workers it stays null, and loads and saves are
    // skipped.
    if (context_.workers) tokenCalls_ = std::make_shared<catalog::SerialExecutor>(context_.workers);
    auto* preferences = context_.preferences;
    // Captures the pointer by value because the click handlers copy this lambda and run long after
    // the constructor has returned. Without a preference store a click writes nothing.
    const auto setBool = [preferences](const BoolPreference& key, bool on) {
        if (preferences) preferences->set(key.key, on);
    };

    auto* imports = addSection("Imports and Long Jobs");
    importResults_ = new QComboBox(imports);
    importResults_->addItem("In the activity bar", static_cast<int>(ImportNotice::activityBar));
    importResults_->addItem("Also as a notification", static_cast<int>(ImportNotice::notification));
    WalkTargets::label(importResults_, "Import results");
    // The notice comes from the item's data, not its position, so items can be reordered freely.
    // It is stored as text, which refresh() parses back.
    connect(importResults_, &QComboBox::activated, this, [this, preferences](int index) {
        const auto notice = static_cast<ImportNotice>(importResults_->itemData(index).toInt());
        if (preferences) preferences->set(importNoticeKey, std::string(libraryfs::rawValue(notice)));
    });
    imports->addRow("Import results", importResults_);
    longJobs_ = toggle(imports, "Notify when a long job finishes in the background",
                       "Only for jobs over a minute, while Tomery isn\u2019t the front app.");
    // clicked fires for the user's clicks but not for setChecked(), so refresh() can set the box
    // without writing the value back.
    connect(longJobs_, &QCheckBox::clicked, this, [setBool](bool on) { setBool(longJobsKey, on); });

    auto* devices = addSection("Devices");
    device_ = toggle(devices, "Copying to a device finishes", "One notification per connection, not one per book.");
    connect(device_, &QCheckBox::clicked, this, [setBool](bool on) { setBool(deviceKey, on); });
    markedRead_ = toggle(devices, "A device marks books read",
                         "With Undo. One notification per connection, not one per book.");
    connect(markedRead_, &QCheckBox::clicked, this, [setBool](bool on) { setBool(markedReadKey, on); });
    devices->setFooter("Banners and sounds are set in your desktop\u2019s notification settings.");

    auto* series = series_ = addSection("Series");
    releaseChecks_ = toggle(series, "Check followed series for new releases",
                            "Four times a day, one request per series. Check Now works either way.");
    // This switch is a library setting, so it bypasses setBool, and its new value returns through
    // the model's changed signal.
    connect(releaseChecks_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::releaseChecks()).set(on); });
    newReleases_ = toggle(series, "A followed series has a new volume",
                          "One notification per series. The first check after you follow one stays quiet.");
    connect(newReleases_, &QCheckBox::clicked, this, [setBool](bool on) { setBool(newReleasesKey, on); });

    token_ = new QLineEdit(series);
    token_->setEchoMode(QLineEdit::Password);
    token_->setPlaceholderText(noTokenPrompt);
    WalkTargets::label(token_, "field: Hardcover token");
    connect(token_, &QLineEdit::returnPressed, this, &NotificationsPane::saveToken);
    series->addRow("Hardcover token", token_);
    token_->setAccessibleName("Hardcover token");
    tokenProblem_ = problemLabel(series);
    series->addRow(tokenProblem_);
    // The row takes no space until showProblem() has a text for it.
    series->setRowVisible(tokenProblem_, false);
    checkNow_ = new QPushButton("Check Now", series);
    WalkTargets::label(checkNow_, "Check Now");
    connect(checkNow_, &QPushButton::clicked, this, &NotificationsPane::checkNow);
    auto* checkRow = new QWidget(series);
    auto* checkLayout = new QHBoxLayout(checkRow);
    checkLayout->setContentsMargins(0, 0, 0, 0);
    checkLayout->addWidget(checkNow_);
    checkLayout->addStretch(1);
    series->addRow(checkRow);
    series->setFooter("Open Library is asked by default. With a Hardcover token, Hardcover is asked first: it numbers "
                      "volumes and lists announced ones. The token stays in your keyring, never in the catalog. Press "
                      "Return to save it; an empty field removes it.");

    connect(library_, &LibrarySettingsModel::changed, this, &NotificationsPane::refresh);
    if (preferences) connect(preferences, &platform::PreferenceStore::changed, this, &NotificationsPane::refresh);
    refresh();

    // Whether a token is saved; its text stays with the store.
    if (context_.engine && tokenCalls_) {
        // The store pointer is fetched here on the GUI thread. The job itself only carries the
        // pane's pointer along and leaves its use to the posted answer.
        tokenCalls_->post([store = context_.engine->releaseToken(), gui = context_.gui, alive = alive_, this] {
            const auto token = store ? store->load() : std::nullopt;
            // A missing store, a missing token and an empty token all count as none. Only this
            // flag crosses to the GUI thread.
            const bool has = token && !token->empty();
            gui->post([alive, has, this] {
                if (!*alive) return;
                setHasToken(has);
                emit tokenSettled();
            });
        });
    }
}

// Lowering the flag first makes answers still waiting on the GUI thread return before they reach
// the destroyed pane. Both sides run on that thread, so the flag needs no lock.
NotificationsPane::~NotificationsPane() {
    *alive_ = false;
    // The last item holds the queue: a save asked for just before the pane went still runs.
    if (tokenCalls_) tokenCalls_->post([keep = tokenCalls_] {});
}

QCheckBox* NotificationsPane::toggle(SettingsSection* section, const QString& title, const QString& note) {
    auto* box = section->addToggle(title, note);
    WalkTargets::label(box, title);
    return box;
}

// Sets every control except the token's from the stored values. It runs once at construction and
// again after any change in either store, including changes this pane made itself.
void NotificationsPane::refresh() {
    const auto* preferences = context_.preferences;
    const auto boolean = [preferences](const BoolPreference& key) {
        return preferences ? preferences->boolean(key.key).value_or(key.fallback) : key.fallback;
    };
    // The blocker also silences toggled, which setChecked() emits when the state changes.
    const auto set = [](QCheckBox* box, bool on) {
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    };
    set(longJobs_, boolean(longJobsKey));
    set(device_, boolean(deviceKey));
    set(markedRead_, boolean(markedReadKey));
    set(newReleases_, boolean(newReleasesKey));
    set(releaseChecks_, library_->snapshot().value(SettingKeys::releaseChecks()));
    const auto stored = preferences ? preferences->text(importNoticeKey) : std::nullopt;
    // Text that does not name a known notice shows as the activity bar choice. Nothing is written
    // back, so the stored text stays as it is.
    const auto notice = libraryfs::importNoticeFromRaw(stored.value_or("")).value_or(ImportNotice::activityBar);
    const QSignalBlocker quiet(importResults_);
    importResults_->setCurrentIndex(importResults_->findData(static_cast<int>(notice)));
}

void NotificationsPane::setHasToken(bool has) {
    hasToken_ = has;
    token_->setPlaceholderText(has ? hasTokenPrompt : noTokenPrompt);
}

// An empty text hides the row again, which is how a successful save clears an earlier error.
void NotificationsPane::showProblem(const QString& problem) {
    tokenProblem_->setText(problem);
    series_->setRowVisible(tokenProblem_, !problem.isEmpty());
}

// Moves the typed text into a queued job and returns at once. The outcome arrives later through
// tokenSettled.
void NotificationsPane::saveToken() {
    if (!context_.engine || !tokenCalls_) return;
    auto typed = token_->text().toStdString();
    // Emptied before the store answers, so after a refused save the token has to be typed again.
    token_->clear();
    // Trimming only decides between saving and removing. Three spaces remove the token, while a
    // token with a space at its end is handed over with that space.
    const bool saving = !metadata::text::trim(typed).empty();
    tokenCalls_->post([store = context_.engine->releaseToken(), gui = context_.gui, alive = alive_, saving,
                       typed = std::move(typed), this]() mutable {
        // This error stands if there is no store, so that case is reported like any refused save.
        std::expected<void, std::string> saved = std::unexpected(std::string("no token store"));
        if (store) saved = store->save(saving ? std::optional<std::string>(std::move(typed)) : std::nullopt);
        gui->post([alive, saving, saved = std::move(saved), this] {
            if (!*alive) return;
            if (saved) {
                // The prompt follows from what was asked for, without loading the token again:
                // true after a save, false after a removal.
                setHasToken(saving);
                showProblem({});
            } else {
                showProblem(QString::fromStdString(saved.error()));
            }
            emit tokenSettled();
        });
    });
}

void NotificationsPane::checkNow() {
    if (!context_.engine || !context_.workers) return;
    // Uses the workers directly, since a check need not wait for token calls. The job captures
    // only the checker, so it needs no flag and may outlive the pane.
    context_.workers->post([checker = context_.engine->releases()] {
        if (checker) checker->checkNow(std::nullopt);
    });
}

}  // namespace tomery::app
