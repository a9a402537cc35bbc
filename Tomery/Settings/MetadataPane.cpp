/*
 * Builds the form for sorting, series numbers, the default language and the handling of AI fixes.
 * Clicks write through the model's bindings, and the model's changed signal runs refresh(), which
 * sets the controls from one snapshot. The series samples and the language names are worked out on
 * first use and shared by all panes for the rest of the run. The fix mode also decides whether the
 * confidence row can be used.
 */
#include "MetadataPane.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Settings/SettingEnum.hpp"

#include <unicode/locid.h>

#include <QCollator>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLocale>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

namespace tomery::app {

using catalog::SettingKeys;

namespace {

constexpr const char* sampleSeries = "Harrow\u2013Delane";

// ICU names the language in the process's default locale. If it gives back no text, the code
// itself is shown, so an entry is never blank unless the code is.
QString languageName(const std::string& code) {
    icu::UnicodeString name;
    icu::Locale(code.c_str()).getDisplayLanguage(icu::Locale::getDefault(), name);
    std::string text;
    name.toUTF8String(text);
    return text.empty() ? QString::fromStdString(code) : QString::fromStdString(text);
}

}  // namespace

// Runs each style through the catalog's own label function with number 3, so the menu shows what
// that function really produces. A style added to the enum's cases appears here without further
// work.
const std::vector<std::pair<catalog::SeriesStyle, std::string>>& MetadataPane::seriesExamples() {
    static const auto examples = [] {
        std::vector<std::pair<catalog::SeriesStyle, std::string>> built;
        for (const auto& [style, raw] : catalog::SettingEnum<catalog::SeriesStyle>::cases)
            built.emplace_back(style, catalog::label(style, sampleSeries, 3.0));
        return built;
    }();
    return examples;
}

std::vector<std::pair<std::string, QString>> MetadataPane::languageList() {
    // English and Spanish are left out because they are put in front below; adding them here would
    // list them twice. The size must match the number of codes: a spare slot would hold a null
    // pointer, which can't be made into a string.
    static constexpr std::array<const char*, 25> codes = {"ar", "ca", "zh", "cs", "da", "nl", "fi", "fr", "de",
                                                          "el", "he", "hi", "hu", "it", "ja", "ko", "la", "nb",
                                                          "pl", "pt", "ro", "ru", "sv", "tr", "uk"};
    std::vector<std::pair<std::string, QString>> others;
    for (const auto* code : codes) others.emplace_back(code, languageName(code));
    // Compares by the locale's rules, so accented names sort where a reader expects them instead
    // of by character code.
    QCollator collator{QLocale()};
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setNumericMode(true);
    // Sorts by the shown name, not the code, so the order depends on the language the names are
    // in. Names that compare equal keep the order of the table.
    std::ranges::stable_sort(others, [&collator](const auto& a, const auto& b) {
        return collator.compare(a.second, b.second) < 0;
    });
    std::vector<std::pair<std::string, QString>> list = {{"en", languageName("en")}, {"es", languageName("es")}};
    list.insert(list.end(), others.begin(), others.end());
    return list;
}

// Built once, so names and order stay those of the locale at the first call.
const std::vector<std::pair<std::string, QString>>& MetadataPane::languages() {
    static const auto list = languageList();
    return list;
}

// Cuts the fraction and doesn't round: 89.9 reads "89%". Infinity and NaN read "0%", because
// casting them to an integer is undefined.
QString MetadataPane::thresholdText(double threshold) {
    const double whole = std::trunc(threshold);
    return QString::number(static_cast<long long>(std::isfinite(whole) ? whole : 0)) + "%";
}

MetadataPane::MetadataPane(SettingsContext context, QWidget* parent)
    : SettingsForm(parent), library_(new LibrarySettingsModel(std::move(context), this)) {
    auto* sorting = addSection("Sorting and Display");
    authorSort_ = new QComboBox(sorting);
    authorSort_->addItem("Last name: Varrick, Ansel D.", 0);
    authorSort_->addItem("As written: Ansel D. Varrick", 1);
    WalkTargets::label(authorSort_, "Sort authors by");
    // Positions carry the meaning here: 1 is as written, anything else last name. The order of the
    // two items must agree with this and with refresh().
    connect(authorSort_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::authorSort())
            .set(index == 1 ? catalog::AuthorOrder::asWritten : catalog::AuthorOrder::lastName);
    });
    sorting->addRow("Sort authors by", authorSort_);

    articles_ = new QCheckBox("Ignore leading articles when sorting titles", sorting);
    WalkTargets::label(articles_, "Ignore leading articles");
    connect(articles_, &QCheckBox::clicked, this,
            [this](bool on) { library_->boolBinding(SettingKeys::titleArticles()).set(on); });
    auto* articlesRow = new QWidget(sorting);
    auto* articlesColumn = new QVBoxLayout(articlesRow);
    articlesColumn->setContentsMargins(0, 0, 0, 0);
    articlesColumn->addWidget(articles_);
    articlesColumn->addWidget(new SettingsFooter("The, A, An, El, La, Un\u2026 The Quiet Orchard sorts under Q.", articlesRow));
    sorting->addRow(articlesRow);

    seriesStyle_ = new QComboBox(sorting);
    // The style is stored as item data, which both the handler below and refresh() use to find it.
    for (const auto& [style, example] : seriesExamples())
        seriesStyle_->addItem(QString::fromStdString(example), static_cast<int>(style));
    WalkTargets::label(seriesStyle_, "Show series numbers as");
    connect(seriesStyle_, &QComboBox::activated, this, [this](int index) {
        library_->binding(SettingKeys::seriesStyle())
            .set(static_cast<catalog::SeriesStyle>(seriesStyle_->itemData(index).toInt()));
    });
    sorting->addRow("Show series numbers as", seriesStyle_);

    language_ = new QComboBox(sorting);
    WalkTargets::label(language_, "Language for books without one");
    connect(language_, &QComboBox::activated, this, [this](int index) {
        // "Leave empty" carries an empty string, so choosing it stores an empty code.
        library_->stringBinding(SettingKeys::defaultLanguage()).set(language_->itemData(index).toString().toStdString());
    });
    sorting->addRow("Language for books without one", language_);

    auto* fixes = addSection("AI Fixes");
    fixChoice_ = new SegmentedPicker(fixes);
    fixChoice_->addSegment("Apply confident changes", static_cast<int>(catalog::FixMode::automatic));
    fixChoice_->addSegment("Review each change", static_cast<int>(catalog::FixMode::review));
    WalkTargets::label(fixChoice_, "When fixes are ready");
    connect(fixChoice_, &SegmentedPicker::chosen, this, [this](int tag) {
        library_->binding(SettingKeys::fixChoice()).set(static_cast<catalog::FixMode>(tag));
    });
    fixes->addRow("When fixes are ready", fixChoice_);

    confidence_ = new QWidget(fixes);
    auto* confidenceRow = new QHBoxLayout(confidence_);
    confidenceRow->setContentsMargins(0, 0, 0, 0);
    confidenceRow->setSpacing(8);
    threshold_ = new SettingSlider(library_->doubleBinding(SettingKeys::fixThreshold()), 50, 100, 5, confidence_);
    confidenceRow->addWidget(threshold_, 1);
    thresholdText_ = new QLabel(confidence_);
    // A fixed width keeps the slider's length steady when the text grows from "95%" to "100%".
    thresholdText_->setFixedWidth(40);
    thresholdText_->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    auto digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    thresholdText_->setFont(digits);
    confidenceRow->addWidget(thresholdText_);
    WalkTargets::label(confidence_, "Confidence needed to apply");
    fixes->addRow("Confidence needed to apply", confidence_);
    fixes->setFooter("Changes below this level wait in the AI Fixes window for review. Every applied fix can be "
                     "undone there.");

    // Runs after everything is built; the first refresh() also fills the language box, which has
    // no entries until then.
    connect(library_, &LibrarySettingsModel::changed, this, &MetadataPane::refresh);
    refresh();
}

void MetadataPane::refresh() {
    const auto snapshot = library_->snapshot();
    {
        const QSignalBlocker quiet(authorSort_);
        // The comparison serves as the index: false is 0, last name, and true is 1, as written.
        authorSort_->setCurrentIndex(snapshot.value(SettingKeys::authorSort()) == catalog::AuthorOrder::asWritten);
    }
    {
        const QSignalBlocker quiet(articles_);
        articles_->setChecked(snapshot.value(SettingKeys::titleArticles()));
    }
    {
        const QSignalBlocker quiet(seriesStyle_);
        seriesStyle_->setCurrentIndex(
            seriesStyle_->findData(static_cast<int>(snapshot.value(SettingKeys::seriesStyle()))));
    }
    {
        const QSignalBlocker quiet(language_);
        const auto stored = snapshot.value(SettingKeys::defaultLanguage());
        // Rebuilt each time, so an extra entry for an unlisted code doesn't outlive its use.
        // Blocked signals hide the index changes on the way.
        language_->clear();
        language_->addItem("Leave empty", QString());
        // The separator takes up an index of its own: "Leave empty" is 0, the separator 1, English
        // 2, Spanish 3, and the sorted names begin at 4.
        language_->insertSeparator(1);
        for (const auto& [code, name] : languages()) language_->addItem(name, QString::fromStdString(code));
        const bool listed = std::ranges::any_of(languages(), [&](const auto& entry) { return entry.first == stored; });
        // A stored code outside the list, such as "eo", is added at the end under its bare code.
        // Without it the lookup below would find nothing and the box would look unset.
        if (!stored.empty() && !listed) language_->addItem(QString::fromStdString(stored), QString::fromStdString(stored));
        language_->setCurrentIndex(language_->findData(QString::fromStdString(stored)));
    }
    const auto mode = snapshot.value(SettingKeys::fixChoice());
    fixChoice_->setCurrent(static_cast<int>(mode));
    // The threshold matters only when changes are applied automatically, so the row is disabled in
    // review mode but keeps its value.
    confidence_->setEnabled(mode == catalog::FixMode::automatic);
    // During a drag the handle is left to the user, since a refresh could pull it away from the
    // pointer. The percentage beside it still follows the stored value.
    if (!threshold_->isSliderDown()) threshold_->refresh();
    thresholdText_->setText(thresholdText(snapshot.value(SettingKeys::fixThreshold())));
}

}  // namespace tomery::app
