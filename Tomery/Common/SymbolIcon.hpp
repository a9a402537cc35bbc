#pragma once
// Icons named by their symbol names: the freedesktop icon theme's icon for the symbol, else the style's own.
#include <QIcon>
#include <string_view>

namespace tomery::app {

QIcon symbolIcon(std::string_view symbol);
// The symbol's own bundled picture (":/symbols/<name>.svg"), whatever the icon theme; empty when none is bundled.
QIcon bundledSymbol(std::string_view symbol);

}  // namespace tomery::app
