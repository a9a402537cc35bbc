#pragma once
// The caption that opens each of the inspector's people sections ("Belongs to", "Reading", "Devices"): semibold,
// secondary, with 4 points above it. GUI thread only.
#include <QLabel>

namespace tomery::app {

class InspectorHeading : public QLabel {
    Q_OBJECT
public:
    explicit InspectorHeading(const QString& title, QWidget* parent = nullptr);
};

}  // namespace tomery::app
