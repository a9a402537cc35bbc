/*
 * Shows and stores how books are opened and how reading progress is displayed. The two app choices
 * are library settings reached through bindings, while placement and progress live in the
 * preference store. Controls write a choice and are then set again from the stored values by
 * refresh(), so they show what is stored rather than what was clicked, and also follow changes
 * made elsewhere.
 */
#include "ReaderPane.hpp"

#include "Tomery/ReaderPage/ReaderStyle.hpp"
#include "Tomery/Common/MenuPicker.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Settings/DesktopApplicationId.hpp"

#include <QDialogButtonBox>
#include <QListWidget>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

namespace tomery::app {

namespace {

constexpr const char* placementKey = "readerPlacement";
constexpr const char* progressKey = "readerProgress";
constexpr const char* flowKey = "readerFlow";
constexpr const char* epub = "application/epub+zip";

// The titles must stay distinct: the pane compares the picker's text with them to tell which
// choice is showing.
QString progressTitle(ReaderProgress progress) {
    switch (progress) {
        case ReaderProgress::timeLeft: return "Time left in chapter";
        case ReaderProgress::percent: return "Percent of book";
        case ReaderProgress::page: return "Page in chapter";
    }
    return {};
}

// This is the menu's order too. refresh() pairs the menu's actions with these entries by position,
// so nothing else may be inserted among them.
constexpr std::array<ReaderProgress, 3> progressChoices{ReaderProgress::timeLeft, ReaderProgress::percent,
                                                        ReaderProgress::page};

}  // namespace

// The app list is read once, when the dialog is made. Each row shows the app's name and carries
// its id as user data, which is what `chosen` receives.
AppChooser::AppChooser(std::function<void(const std::string&)> chosen, QWidget* parent)
    : QDialog(parent), apps_(DesktopApps::installed()) {
    setWindowTitle("Choose an Application");
    setModal(false);
    auto* column = new QVBoxLayout(this);
    list_ = new QListWidget(this);
    list_->setAccessibleName("Applications");
    for (const auto& app : apps_) {
        auto* item = new QListWidgetItem(QString::fromStdString(app.name), list_);
        item->setData(Qt::UserRole, QString::fromStdString(app.id));
    }
    column->addWidget(list_);
    auto* buttons = new QDialogButtonBox(this);
    choose_ = buttons->addButton("Choose", QDialogButtonBox::AcceptRole);
    buttons->addButton(QDialogButtonBox::Cancel);
    column->addWidget(buttons);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(list_, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    // The Choose button and a double-click both end in accept(), so the choice is handled in one
    // place. Accepting with no current row closes the dialog without calling `chosen`.
    connect(this, &QDialog::accepted, this, [this, chosen = std::move(chosen)] {
        if (auto* item = list_->currentItem()) chosen(item->data(Qt::UserRole).toString().toStdString());
    });
    resize(360, 440);
}

AppPicker::AppPicker(const QString& title, Binding<std::string> app, QWidget* parent)
    : QComboBox(parent), app_(std::move(app)) {
    WalkTargets::label(this, title);
    connect(this, &QComboBox::activated, this, &AppPicker::pick);
    refresh();
}

// An app that is no longer installed still gets a readable name: "reader.desktop" loses its last 8
// characters and shows as "reader".
QString AppPicker::nameOf(const std::string& id) {
    if (auto app = DesktopApps::find(id)) return QString::fromStdString(app->name);
    auto name = QString::fromStdString(id);
    if (name.endsWith(".desktop")) name.chop(8);
    return name;
}

// Rebuilds the list from scratch. With two EPUB handlers, one of them stored, the rows are 0
// Tomery, 1 and 2 the handlers, 3 the divider and 4 "Other App…".
void AppPicker::refresh() {
    const QSignalBlocker quiet(this);
    clear();
    const std::string stored = app_.get();
    addItem("Tomery", QString());
    // An empty setting means Tomery, which row 0 already covers.
    bool listed = stored.empty();
    for (const auto& app : DesktopApps::handling(epub)) {
        addItem(QString::fromStdString(app.name), QString::fromStdString(app.id));
        listed = listed || app.id == stored;
    }
    // A stored app that isn't among the EPUB handlers gets its own row, so findData() below has a
    // row to find.
    if (!listed) addItem(nameOf(stored), QString::fromStdString(stored));
    insertSeparator(count());
    addItem("Other App\u2026", QString::fromUtf8(choose));
    setCurrentIndex(stored.empty() ? 0 : findData(QString::fromStdString(stored)));
}

// One value per row, the divider included; it gives an empty string just as the Tomery row does.
std::vector<std::string> AppPicker::itemValues() const {
    std::vector<std::string> values;
    for (int i = 0; i < count(); ++i) values.push_back(itemData(i).toString().toStdString());
    return values;
}

void AppPicker::pick(int index) {
    const std::string value = itemData(index).toString().toStdString();
    if (value == choose) {
        // At most one chooser is open per picker; choosing the row again brings the open one
        // forward.
        if (!chooser_) {
            // Stores through this picker only while it is there.
            chooser_ = new AppChooser([self = QPointer<AppPicker>(this)](const std::string& id) {
                if (self && catalog::DesktopApplicationId::isValid(id)) self->app_.set(id);
            });
            chooser_->setAttribute(Qt::WA_DeleteOnClose);
            // The chooser has no parent, so Qt wouldn't delete it along with the picker.
            connect(this, &QObject::destroyed, chooser_.data(), &QObject::deleteLater);
        }
        chooser_->show();
        chooser_->raise();
        // Moves the selection from "Other App…" back to the stored app while the chooser is open,
        // and leaves it there if the user cancels.
        refresh();
        return;
    }
    // Tomery's value is empty as well, so only the index tells it from the divider.
    if (index != 0 && value.empty()) return refresh();  // the divider
    app_.set(value);
    refresh();
}

ReaderPane::ReaderPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), context_(std::move(context)), library_(new LibrarySettingsModel(context_, this)) {
    // The slots below keep this reference, so the preference store must exist and outlive the
    // pane.
    auto& preferences = *context_.preferences;
    auto* opening = addSection("Opening Books");
    quickOpen_ = new AppPicker("Quick Open (Space) in", library_->stringBinding(catalog::SettingKeys::quickOpenApp()),
                               opening);
    opening->addRow("Quick Open (Space) in", quickOpen_);
    open_ = new AppPicker("Open (Return) in", library_->stringBinding(catalog::SettingKeys::openApp()), opening);
    opening->addRow("Open (Return) in", open_);
    placement_ = new QComboBox(opening);
    placement_->addItem("In the library window", "libraryWindow");
    placement_->addItem("In a new window", "newWindow");
    WalkTargets::label(placement_, "Show books");
    connect(placement_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.set(placementKey, placement_->itemData(index).toString().toStdString());
    });
    opening->addRow("Show books", placement_);
    opening->setFooter("Double-click follows Quick Open. Books Tomery can\u2019t read, such as PDFs or protected books, "
                       "open in their default app.");

    auto* reading = addSection("While Reading");
    progress_ = new MenuPicker(reading);
    auto* menu = new QMenu(progress_);
    for (const auto choice : progressChoices) {
        auto* action = menu->addAction(progressTitle(choice));
        action->setCheckable(true);
        connect(action, &QAction::triggered, this, [this, &preferences, choice] {
            // The checked item stores nothing.
            if (progress_->text() != progressTitle(choice)) preferences.set(progressKey, std::string(rawValue(choice)));
            // Clicking a checkable action toggles it, so picking the checked item would uncheck
            // it. This sets the marks right even when nothing was stored.
            refresh();
        });
    }
    progress_->setMenu(menu);
    WalkTargets::label(progress_, "Show progress as");
    reading->addRow("Show progress as", progress_);

    connect(library_, &LibrarySettingsModel::changed, this, &ReaderPane::refresh);
    // The flow isn't edited here, but it decides which progress choices are available.
    connect(&preferences, &platform::PreferenceStore::changed, this, [this](const QString& key) {
        if (key == placementKey || key == progressKey || key == flowKey) refresh();
    });
    refresh();
}

void ReaderPane::refresh() {
    const auto& preferences = *context_.preferences;
    quickOpen_->refresh();
    open_->refresh();
    {
        const QSignalBlocker quiet(placement_);
        // The indexes follow the order of the addItem() calls. An unset or unknown value counts as
        // the library window.
        placement_->setCurrentIndex(preferences.text(placementKey) == "newWindow" ? 1 : 0);
    }
    const auto flow = preferences.text(flowKey) == "scrolled" ? ReaderStyle::Flow::scrolled : ReaderStyle::Flow::paginated;
    const auto stored = readerProgressFrom(preferences.text(progressKey).value_or("")).value_or(ReaderProgress::timeLeft);
    // An unset or unrecognised value has already become time left. This second fallback is for
    // display only and doesn't overwrite the preference.
    const auto effective = isAvailable(stored, flow) ? stored : ReaderProgress::timeLeft;
    progress_->setText(progressTitle(effective));
    const auto actions = progress_->menu()->actions();
    for (std::size_t i = 0; i < progressChoices.size(); ++i) {
        actions[static_cast<int>(i)]->setChecked(progressChoices[i] == effective);
        actions[static_cast<int>(i)]->setEnabled(isAvailable(progressChoices[i], flow));
    }
}

}  // namespace tomery::app
