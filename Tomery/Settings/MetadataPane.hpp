#pragma once
// The Metadata pane: how authors and titles sort, how series numbers are written, the language books without one
// receive, and whether AI fixes apply by themselves and from which confidence on. All six are library settings,
// read and written through the pane's model. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingControls.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>

#include <string>
#include <utility>
#include <vector>

namespace tomery::app {

class MetadataPane : public SettingsForm {
    Q_OBJECT
public:
    explicit MetadataPane(SettingsContext context, QWidget* parent = nullptr);

    LibrarySettingsModel& library() { return *library_; }

    // Each series style with its example label for "Harrow–Delane" at 3, worked out once per run.
    static const std::vector<std::pair<catalog::SeriesStyle, std::string>>& seriesExamples();
    // "en", "es", then 25 languages sorted by their names in the current locale; worked out once per run.
    static const std::vector<std::pair<std::string, QString>>& languages();
    // The list for the current locale, afresh.
    static std::vector<std::pair<std::string, QString>> languageList();
    // "80%" for a stored threshold of 80 (82.5 gives "82%").
    static QString thresholdText(double threshold);

    QComboBox* authorSort() const { return authorSort_; }
    QCheckBox* articles() const { return articles_; }
    QComboBox* seriesStyle() const { return seriesStyle_; }
    QComboBox* language() const { return language_; }
    SegmentedPicker* fixChoice() const { return fixChoice_; }
    QWidget* confidenceRow() const { return confidence_; }
    SettingSlider* threshold() const { return threshold_; }
    QLabel* thresholdLabel() const { return thresholdText_; }

private:
    void refresh();

    LibrarySettingsModel* library_;
    QComboBox* authorSort_;
    QCheckBox* articles_;
    QComboBox* seriesStyle_;
    QComboBox* language_;
    SegmentedPicker* fixChoice_;
    QWidget* confidence_;
    SettingSlider* threshold_;
    QLabel* thresholdText_;
};

}  // namespace tomery::app
