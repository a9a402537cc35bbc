#pragma once
// The "Spotlight" section of the Browsing pane: the switch of the setting "spotlight", and while it is on a status
// row (how far the desktop search index got, read from the index-state row, the queue's size and the running
// index jobs, each an observed query) with "Rebuild Index", which asks the engine's indexer off the GUI thread. A
// rebuild that can't start says why under the row. The section writes nothing but the setting. GUI thread only.
#include "Tomery/Common/LibrarySettingsModel.hpp"
#include "Tomery/Common/SettingsForm.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/SpotlightIndexState.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QTimer>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace tomery::app {

namespace spotlighttexts {

using State = std::optional<catalog::SpotlightIndexState>;

struct Detail {
    std::string text;
    bool failed = false;  // drawn in orange
    bool operator==(const Detail&) const = default;
};

// "Updating…", "Not built yet", "1 book in desktop search", "1,234 books in desktop search".
std::string headline(const State& state, std::int64_t working);
// The line under the headline; `now` in seconds since 1970.
Detail detail(const State& state, std::int64_t working, std::int64_t queued, double now);
std::string footer(bool on);

}  // namespace spotlighttexts

class SpotlightSettings : public SettingsSection {
    Q_OBJECT
public:
    static constexpr const char* offProblem = "Turn on Show books in desktop search first.";
    static constexpr const char* unavailableProblem = "Desktop search isn\u2019t available to this copy of Tomery.";

    explicit SpotlightSettings(SettingsContext context, QWidget* parent = nullptr);
    ~SpotlightSettings() override;

    // Asks the indexer for a full build; nothing without an engine.
    void rebuild();

    LibrarySettingsModel& library() { return *library_; }
    const spotlighttexts::State& state() const { return state_; }
    std::int64_t queued() const { return queued_; }
    std::int64_t working() const { return working_; }
    const std::optional<QString>& problem() const { return problem_; }

    QCheckBox* toggle() const { return toggle_; }
    QWidget* statusRow() const { return status_; }
    QLabel* headline() const { return headline_; }
    QLabel* detail() const { return detail_; }
    QPushButton* rebuildButton() const { return rebuild_; }
    QLabel* problemLabel() const { return problemLabel_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showProblem(std::optional<QString> problem);

    SettingsContext context_;
    LibrarySettingsModel* library_;
    spotlighttexts::State state_;
    std::int64_t queued_ = 0;
    std::int64_t working_ = 0;
    std::optional<QString> problem_;
    catalog::ObservationHandle stateObservation_;
    catalog::ObservationHandle queueObservation_;
    catalog::ObservationHandle jobsObservation_;
    QCheckBox* toggle_;
    QWidget* status_;
    QLabel* headline_;
    QLabel* detail_;
    QPushButton* rebuild_;
    QLabel* problemLabel_;
    QTimer* clock_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace tomery::app
