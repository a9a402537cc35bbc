#pragma once
// Icons named by their symbol names: the freedesktop icon theme's icon for the symbol, else the style's own.
#include <QIcon>
#include <string_view>

namespace tomery::app {

QIcon symbolIcon(std::string_view symbol);

}  // namespace tomery::app
