#pragma once
// A book's read state in the inspector: the segments "Unread", "Reading" and "Read" (the one of the stored state
// checked; choosing another runs Mark as Unread, Reading or Read through the book commands, one undoable step, and
// the segments show the new state once it comes back from the catalog), when it was started and finished, and for
// a state set by hand the note "Set by hand. Devices and Amazon leave it alone." with "Let Devices Decide". Without
// an engine nothing runs. GUI thread only.
#include "PeopleSectionsEnvironment.hpp"

#include "Catalog/Records/ReadStateSnapshot.hpp"

#include <QPushButton>
#include <QWidget>

namespace tomery::app {

class SegmentedPicker;

class ReadStateControl : public QWidget {
    Q_OBJECT
public:
    ReadStateControl(catalog::ReadStateSnapshot readState, PeopleSectionsEnvironment environment,
                     QWidget* parent = nullptr);

    void setReadState(const catalog::ReadStateSnapshot& readState);
    const catalog::ReadStateSnapshot& readState() const { return readState_; }

    // The segment's command for a chosen state; none when it is the state shown.
    static std::optional<BookCommands::Command> commandFor(catalog::ReadState chosen, catalog::ReadState shown);
    // The labels and values of the dates grid ("Started", "Finished"), in order.
    QStringList dates() const;

    SegmentedPicker* picker() const { return picker_; }
    QPushButton* letDevicesDecide() const { return letDevicesDecide_; }
    // Picks a segment as a click does.
    void choose(catalog::ReadState state);

private:
    void rebuild();
    void run(BookCommands::Command command);

    catalog::ReadStateSnapshot readState_;
    PeopleSectionsEnvironment environment_;
    SegmentedPicker* picker_ = nullptr;
    QWidget* details_ = nullptr;
    QPushButton* letDevicesDecide_ = nullptr;
};

}  // namespace tomery::app
