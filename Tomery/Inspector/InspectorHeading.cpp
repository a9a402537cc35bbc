/*
 * Styles a label as a section caption; plain text format shows markup characters in a title
 * literally.
 */
#include "InspectorHeading.hpp"

#include "Tomery/Common/InspectorWidgets.hpp"

namespace tomery::app {

InspectorHeading::InspectorHeading(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setObjectName("inspectorHeading");
    setTextFormat(Qt::PlainText);
    inspector::setCaption(this, true);
    inspector::setSecondary(this);
    setContentsMargins(0, 4, 0, 0);
}

}  // namespace tomery::app
