#include "SymbolIcon.hpp"

#include <QApplication>
#include <QStyle>

#include <map>
#include <string>

namespace tomery::app {

namespace {

struct Mapping {
    const char* themeName;
    QStyle::StandardPixmap fallback;
};

const std::map<std::string_view, Mapping>& mappings() {
    static const std::map<std::string_view, Mapping> table = {
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"xmark.octagon", {"dialog-error", QStyle::SP_MessageBoxCritical}},
    };
    return table;
}

}  // namespace

QIcon symbolIcon(std::string_view symbol) {
    const auto found = mappings().find(symbol);
    if (found == mappings().end()) return {};
    const auto fallback = QApplication::style()->standardIcon(found->second.fallback);
    return QIcon::fromTheme(QString::fromLatin1(found->second.themeName), fallback);
}

}  // namespace tomery::app
