#pragma once
// The inspector's "Reading" section of one book: the read-state control; a progress line for each Amazon title
// matched to the book with some progress ("You, on Amazon"); one for each person's progress from their e-readers;
// one for where the built-in reader stopped ("You, in Tomery"); and, when more than one of these can disagree, the
// note that progress is kept per person. The person progress and the Amazon titles are observed; a failed load
// leaves a list as it was. GUI thread only.
#include "PeopleSectionsEnvironment.hpp"
#include "ReadStateControl.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Records/AmazonTitle.hpp"
#include "Catalog/Records/DeviceRows.hpp"
#include "Catalog/Records/ReadingPosition.hpp"

#include <QWidget>

#include <optional>
#include <vector>

class QVBoxLayout;

namespace tomery::app {

class ProgressLine;

class ReadingSection : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* perPersonNote =
        "Progress is kept per person. Opening the book in Tomery starts where you stopped in Tomery.";

    // One progress line as the section shows it.
    struct Line {
        QString who;
        std::optional<QString> when;
        double fraction = 0;
        bool operator==(const Line&) const = default;
    };
    // The lines of the Amazon titles, the people and the built-in position, in order, and whether the note shows.
    struct Lines {
        std::vector<Line> amazon;
        std::vector<Line> people;
        std::optional<Line> tomery;
        bool note = false;
    };
    static Lines lines(const std::vector<catalog::AmazonTitle>& amazon,
                       const std::vector<catalog::PersonProgress>& progress,
                       const std::optional<catalog::ReadingPosition>& position);

    ReadingSection(std::int64_t id, std::optional<catalog::ReadingPosition> position,
                   catalog::ReadStateSnapshot readState, PeopleSectionsEnvironment environment,
                   QWidget* parent = nullptr);
    ~ReadingSection() override;

    void setPosition(const std::optional<catalog::ReadingPosition>& position);
    void setReadState(const catalog::ReadStateSnapshot& readState) { control_->setReadState(readState); }

    ReadStateControl* control() const { return control_; }
    std::vector<ProgressLine*> progressLines() const;
    bool showsNote() const;

signals:
    void listsChanged();

private:
    void follow();
    void rebuild();

    std::int64_t id_;
    std::optional<catalog::ReadingPosition> position_;
    PeopleSectionsEnvironment environment_;
    std::vector<catalog::PersonProgress> progress_;
    std::vector<catalog::AmazonTitle> amazon_;
    ReadStateControl* control_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    catalog::ObservationHandle progressHandle_;
    catalog::ObservationHandle amazonHandle_;
};

}  // namespace tomery::app
