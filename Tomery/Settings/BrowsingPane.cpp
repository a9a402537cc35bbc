/*
 * Edits the preferences for new windows, covers and the Ledger's columns and dates. A control
 * writes its value straight to the preference store, and the store's `changed` brings every
 * control up to date through `refresh`, so a change made elsewhere shows here in the same way.
 * Missing or unknown stored values get their defaults while being read and are not written back.
 * Combo rows carry the stored text as item data, which is what is saved and searched for, so their
 * position has no meaning in the store.
 */
#include "BrowsingPane.hpp"

#include "SettingsRouter.hpp"

#include "Tomery/BookGrid/BookGrid.hpp"
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/LibraryLayout.hpp"
#include "Tomery/Common/QtText.hpp"
#include "Tomery/LibraryWindow/LibraryToolbar.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Metadata/WallClock.hpp"

#include <QGridLayout>
#include <QHBoxLayout>

#include <cmath>

namespace tomery::app {

using catalog::BookFilter;

// These name keys defined by the classes they belong to, so the pane can't drift to a different
// key.
constexpr const char* newWindowLayoutKey = BrowseState::newWindowLayoutKey;
constexpr const char* newWindowSortKey = BrowseState::newWindowSortKey;
constexpr const char* coverSizeKey = BookGrid::coverSizeKey;
constexpr const char* captionsKey = BookGrid::captionsKey;
constexpr const char* badgesKey = BookGrid::badgesKey;

namespace {

constexpr std::array<NewWindowLayout, 3> layouts = {NewWindowLayout::lastUsed, NewWindowLayout::grid,
                                                    NewWindowLayout::list};
// Must keep the order of `dateExamples`: the constructor joins example i with style i, and a
// mismatch would show one format and save another.
constexpr std::array<LedgerDateStyle, 3> dateStyles = {LedgerDateStyle::medium, LedgerDateStyle::numeric,
                                                       LedgerDateStyle::relative};

// Borrows the palette's placeholder colour for the text, so the dimming follows the theme in force
// when the label is made.
QLabel* dimmedLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    QPalette colours = label->palette();
    colours.setColor(QPalette::WindowText, colours.color(QPalette::PlaceholderText));
    label->setPalette(colours);
    return label;
}

}  // namespace

// Cuts the columns into rows of three, the last one shorter if need be: seven columns would give
// rows of 3, 3 and 1. Built once, and the order is that of `allColumns`, not the user's own.
const std::vector<std::vector<LedgerColumn>>& BrowsingPane::columnRows() {
    static const auto rows = [] {
        std::vector<std::vector<LedgerColumn>> built;
        for (std::size_t start = 0; start < ledger::allColumns.size(); start += 3) {
            std::vector<LedgerColumn> row;
            for (std::size_t i = start; i < std::min(start + 3, ledger::allColumns.size()); ++i)
                row.push_back(ledger::allColumns[i]);
            built.push_back(std::move(row));
        }
        return built;
    }();
    return rows;
}

// Formats the examples on the first call and keeps them, so they show that day for the rest of the
// process. The relative one lies 3 * 86400 = 259,200 seconds back, three days, while the others
// use the present moment.
const std::array<std::string, 3>& BrowsingPane::dateExamples() {
    static const auto examples = [] {
        const double now = metadata::secondsNow();
        return std::array<std::string, 3>{ledger::formatDate(LedgerDateStyle::medium, now, now),
                                          ledger::formatDate(LedgerDateStyle::numeric, now, now),
                                          ledger::formatDate(LedgerDateStyle::relative, now - 3 * 86400.0, now)};
    }();
    return examples;
}

QString BrowsingPane::columnTitle(LedgerColumn column) {
    switch (column) {
        case LedgerColumn::added: return "Date Added";
        case LedgerColumn::state: return "Read State";
        case LedgerColumn::owners: return "Belongs To";
        // Other columns show their raw value with a capital first letter, so "size" would become
        // "Size". The raw value must not be empty, and a new column whose raw value doesn't read
        // well needs a case of its own.
        default: {
            auto title = qs(ledger::rawValue(column));
            title[0] = title[0].toUpper();
            return title;
        }
    }
}

BrowsingPane::BrowsingPane(SettingsContext context, QWidget* parent) : SettingsForm(parent), context_(std::move(context)) {
    // The store must be present, as it is used unchecked, and must outlive the pane: the handlers
    // below refer to it directly.
    auto& preferences = *context_.preferences;

    auto* windows = addSection("New Windows");
    openIn_ = new QComboBox(windows);
    for (auto layout : layouts) openIn_->addItem(qs(title(layout)), qs(rawValue(layout)));
    WalkTargets::label(openIn_, "Open in");
    connect(openIn_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.set(newWindowLayoutKey, openIn_->itemData(index).toString().toStdString());
    });
    windows->addRow("Open in", openIn_);
    sortBy_ = new QComboBox(windows);
    for (auto sort : BookFilter::newWindowChoices) sortBy_->addItem(sortTitle(sort), qs(BookFilter::rawValue(sort)));
    WalkTargets::label(sortBy_, "Sort by");
    connect(sortBy_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.set(newWindowSortKey, sortBy_->itemData(index).toString().toStdString());
    });
    windows->addRow("Sort by", sortBy_);

    auto* covers = addSection("Covers");
    auto* size = new QWidget(covers);
    auto* sizeRow = new QHBoxLayout(size);
    sizeRow->setContentsMargins(0, 0, 0, 0);
    sizeRow->setSpacing(8);
    sizeRow->addWidget(dimmedLabel("Small", size));
    // The slider is bound by a reader and a writer instead of signals. It runs from 1 to 5, and
    // with nothing stored it stands at 3, the middle.
    coverSize_ = new SettingSlider(
        {[&preferences] { return static_cast<double>(preferences.integer(coverSizeKey).value_or(3)); },
         [&preferences](const double& value) {
             // Rounds instead of truncating, so a slider value of 2.9999 is saved as 3 and not 2.
             preferences.set(coverSizeKey, static_cast<std::int64_t>(std::lround(value)));
         }},
        1, 5, 1, size);
    WalkTargets::label(coverSize_, "Cover size");
    sizeRow->addWidget(coverSize_, 1);
    sizeRow->addWidget(dimmedLabel("Large", size));
    covers->addRow("Cover size", size);
    captions_ = new QCheckBox("Show title and author under covers", covers);
    WalkTargets::label(captions_, captions_->text());
    connect(captions_, &QCheckBox::clicked, this, [&preferences](bool on) { preferences.set(captionsKey, on); });
    covers->addRow(captions_);
    badges_ = new QCheckBox("Show reading badges", covers);
    WalkTargets::label(badges_, badges_->text());
    connect(badges_, &QCheckBox::clicked, this, [&preferences](bool on) { preferences.set(badgesKey, on); });
    covers->addRow(badges_);

    auto* ledgerSection = addSection("Ledger");
    auto* grid = new QWidget(ledgerSection);
    grid->setAccessibleName("Columns");
    auto* cells = new QGridLayout(grid);
    cells->setContentsMargins(0, 0, 0, 0);
    cells->setHorizontalSpacing(24);
    cells->setVerticalSpacing(8);
    const auto& rows = columnRows();
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < rows[r].size(); ++c) {
            const auto column = rows[r][c];
            auto* box = new QCheckBox(columnTitle(column), grid);
            WalkTargets::label(box, "Ledger column " + columnTitle(column));
            // The title column can't be hidden. Its box is disabled, and `setColumnShown` and
            // `refresh` hold to the same rule.
            box->setEnabled(column != LedgerColumn::title);
            connect(box, &QCheckBox::clicked, this, [this, column](bool on) { setColumnShown(column, on); });
            cells->addWidget(box, static_cast<int>(r), static_cast<int>(c), Qt::AlignLeading);
            // Kept by column, so that `refresh` can set each box from the stored hidden set.
            columns_[column] = box;
        }
    ledgerSection->addRow(grid);
    dates_ = new QComboBox(ledgerSection);
    for (std::size_t i = 0; i < dateStyles.size(); ++i)
        dates_->addItem(QString::fromStdString(dateExamples()[i]), qs(ledger::rawValue(dateStyles[i])));
    WalkTargets::label(dates_, "Dates");
    connect(dates_, &QComboBox::activated, this, [this, &preferences](int index) {
        preferences.set(ledger::dateStyleKey, dates_->itemData(index).toString().toStdString());
    });
    ledgerSection->addRow("Dates", dates_);
    ledgerSection->setFooter("Columns can also be shown, hidden and reordered from the Ledger\u2019s header.");

    addSection(makeSpotlightSettings(context_, this));

    // Listens to every key, not just this pane's own; `refresh` reads everything again, including
    // what the pane itself has just written.
    connect(&preferences, &platform::PreferenceStore::changed, this, &BrowsingPane::refresh);
    refresh();
}

LedgerColumns BrowsingPane::storedColumns() const {
    return LedgerColumns::fromStoredForm(context_.preferences->text(LedgerColumns::preferenceKey).value_or(""));
}

// Starts from the stored columns and alters only the hidden set, so an order arranged in the
// Ledger's header is carried over. A request to hide the title removes it from the set instead;
// erasing a column that isn't there does nothing.
void BrowsingPane::setColumnShown(LedgerColumn column, bool shown) {
    auto columns = storedColumns();
    if (shown || column == LedgerColumn::title) columns.hidden.erase(column);
    else columns.hidden.insert(column);
    context_.preferences->set(LedgerColumns::preferenceKey, columns.storedForm());
}

void BrowsingPane::refresh() {
    const auto& preferences = *context_.preferences;
    const auto layout = newWindowLayoutFromRawValue(preferences.text(newWindowLayoutKey).value_or(""))
                            .value_or(NewWindowLayout::lastUsed);
    const auto sort = BookFilter::sortFromRawValue(preferences.text(newWindowSortKey).value_or(""));
    const auto style = ledger::dateStyleFromText(preferences.text(ledger::dateStyleKey).value_or(""))
                           .value_or(LedgerDateStyle::medium);
    {
        const QSignalBlocker quiet(openIn_);
        openIn_->setCurrentIndex(openIn_->findData(qs(rawValue(layout))));
    }
    {
        const QSignalBlocker quiet(sortBy_);
        // Two cases end at -1, a stored text that is no sort at all and a sort not offered for new
        // windows; both show the first row.
        const int index = sort ? sortBy_->findData(qs(BookFilter::rawValue(*sort))) : -1;
        sortBy_->setCurrentIndex(index < 0 ? 0 : index);
    }
    // Left alone while the user holds the handle, which a change in the store would otherwise move
    // under the pointer.
    if (!coverSize_->isSliderDown()) coverSize_->refresh();
    {
        const QSignalBlocker quiet(captions_);
        captions_->setChecked(preferences.boolean(captionsKey).value_or(true));
    }
    {
        const QSignalBlocker quiet(badges_);
        badges_->setChecked(preferences.boolean(badgesKey).value_or(true));
    }
    const auto columns = storedColumns();
    for (auto& [column, box] : columns_) {
        const QSignalBlocker quiet(box);
        // The title is checked even if the stored set lists it as hidden.
        box->setChecked(column == LedgerColumn::title || !columns.hidden.contains(column));
    }
    {
        const QSignalBlocker quiet(dates_);
        dates_->setCurrentIndex(dates_->findData(qs(ledger::rawValue(style))));
    }
}

}  // namespace tomery::app
