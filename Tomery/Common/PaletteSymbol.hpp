#pragma once
// A symbol drawn in the button text colour of a widget's palette as it is when drawn, so that the icons of the
// reader's chrome follow a dark reading theme as the texts beside them do. The widget is watched, not owned.
#include <QIcon>

#include <string_view>

class QWidget;

namespace tomery::app {

QIcon paletteSymbol(std::string_view symbol, const QWidget* colours);

}  // namespace tomery::app
