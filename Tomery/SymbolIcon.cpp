/*
 * Turns a symbol name into a QIcon through a fixed table. The row found gives a theme icon name
 * and a fallback, which is the row's bundled SVG if it has one and otherwise the application
 * style's standard icon; QIcon::fromTheme then chooses between the two. A name outside the table
 * gives a null icon.
 */
#include "SymbolIcon.hpp"

#include <QApplication>
#include <QStyle>

#include <map>
#include <string>

// The bundled symbols live in a static library: their resources are registered by hand (outside any namespace).
static void initSymbolResources() {
    // The initialiser of a static local runs on the first call only, so later lookups don't
    // register again.
    static const bool done = [] {
        Q_INIT_RESOURCE(symbols);
        return true;
    }();
    (void)done;
}

namespace tomery::app {

namespace {

struct Mapping {
    const char* themeName;
    QStyle::StandardPixmap fallback;
    const char* bundled = nullptr;  // an SVG of our own, used before the style's icon
};

const std::map<std::string_view, Mapping>& mappings() {
    static const std::map<std::string_view, Mapping> table = {
        {"chevron.down", {"pan-down-symbolic", QStyle::SP_ArrowDown, ":/symbols/chevron.down.svg"}},
        {"chevron.right", {"pan-end-symbolic", QStyle::SP_ArrowRight, ":/symbols/chevron.right.svg"}},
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
    // Registration has to come before the icon is built from its ":/symbols/" path, which resolves
    // only once the resources are registered.
    if (found->second.bundled) initSymbolResources();
    const auto fallback = found->second.bundled ? QIcon(QString::fromLatin1(found->second.bundled))
                                                : QApplication::style()->standardIcon(found->second.fallback);
    return QIcon::fromTheme(QString::fromLatin1(found->second.themeName), fallback);
}

}  // namespace tomery::app
