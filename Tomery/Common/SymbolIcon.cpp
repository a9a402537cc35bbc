/*
 * Turns a symbol name into a QIcon by two routes. symbolIcon looks the name up in a fixed table
 * and asks the icon theme for that row's picture, handing over a bundled SVG or the style's
 * standard picture as the fallback. bundledSymbol skips both the table and the theme and reads the
 * picture straight from the resources. The resources must be registered before a ":/symbols/" path
 * is used, so both routes do that first where they need it. The first symbolIcon call also settles
 * which icon theme the process uses, and a QApplication must exist by then.
 */
#include "SymbolIcon.hpp"

#include <QApplication>
#include <QFile>
#include <QStandardPaths>
#include <QStringList>
#include <QStyle>

#include <map>
#include <string>

// The bundled symbols live in a static library: their resources are registered by hand (outside any namespace).
static void initSymbolResources() {
    // The static's initialiser runs on the first call only, so callers may call this as often as
    // they like. Without the registration, resources in a static library can be left out by the
    // linker and their paths find nothing.
    static const bool done = [] {
        Q_INIT_RESOURCE(symbols);
        return true;
    }();
    (void)done;
}

namespace tomery::app {

namespace {

// One row of the table. An empty `themeName` finds nothing in a theme, so such a row shows its
// fallback picture every time.
struct Mapping {
    const char* themeName;
    // Not used when `bundled` is set, as the SVG then takes its place as the fallback.
    QStyle::StandardPixmap fallback;
    const char* bundled = nullptr;  // an SVG of our own, used before the style's icon
};

// The keys are views of string literals, which live as long as the process, so they cannot dangle.
// The lookup is exact: a capital or a missing ".fill" is another name.
const std::map<std::string_view, Mapping>& mappings() {
    static const std::map<std::string_view, Mapping> table = {
        {"chevron.down", {"pan-down-symbolic", QStyle::SP_ArrowDown, ":/symbols/chevron.down.svg"}},
        {"chevron.right", {"pan-end-symbolic", QStyle::SP_ArrowRight, ":/symbols/chevron.right.svg"}},
        {"chevron.left", {"pan-start-symbolic", QStyle::SP_ArrowLeft}},
        {"square.grid.2x2", {"view-grid-symbolic", QStyle::SP_FileDialogContentsView}},
        {"list.bullet", {"view-list-symbolic", QStyle::SP_FileDialogListView}},
        {"arrow.up.arrow.down", {"view-sort-ascending-symbolic", QStyle::SP_ArrowUp}},
        {"plus", {"list-add-symbolic", QStyle::SP_FileDialogNewFolder}},
        {"sidebar.right", {"sidebar-show-right-symbolic", QStyle::SP_FileDialogDetailedView}},
        {"arrow.clockwise", {"view-refresh-symbolic", QStyle::SP_BrowserReload}},
        {"exclamationmark.triangle", {"dialog-warning", QStyle::SP_MessageBoxWarning}},
        {"exclamationmark.triangle.fill", {"dialog-warning-symbolic", QStyle::SP_MessageBoxWarning}},
        {"textformat.size", {"font-select-symbolic", QStyle::SP_FileDialogDetailedView, ":/symbols/textformat.svg"}},
        {"textformat.size.smaller", {"zoom-out-symbolic", QStyle::SP_ArrowDown}},
        {"textformat.size.larger", {"zoom-in-symbolic", QStyle::SP_ArrowUp}},
        {"macwindow.on.rectangle", {"window-new-symbolic", QStyle::SP_TitleBarNormalButton}},
        {"book.closed", {"accessories-dictionary-symbolic", QStyle::SP_FileIcon}},
        {"books.vertical", {"accessories-dictionary-symbolic", QStyle::SP_DirIcon}},
        {"clock", {"document-open-recent-symbolic", QStyle::SP_BrowserReload}},
        {"clock.arrow.circlepath", {"view-refresh-symbolic", QStyle::SP_BrowserReload}},
        {"bookmark", {"user-bookmarks-symbolic", QStyle::SP_DialogApplyButton}},
        {"bell", {"preferences-system-notifications-symbolic", QStyle::SP_MessageBoxInformation}},
        // The follow button's pair: both ours, so that they match.
        {"bell.follow", {"", QStyle::SP_MessageBoxInformation, ":/symbols/bell.svg"}},
        {"bell.fill", {"", QStyle::SP_MessageBoxInformation, ":/symbols/bell.fill.svg"}},
        {"trash", {"user-trash-symbolic", QStyle::SP_TrashIcon}},
        {"gearshape", {"emblem-system-symbolic", QStyle::SP_FileDialogDetailedView}},
        {"person", {"avatar-default-symbolic", QStyle::SP_DirHomeIcon}},
        {"person.crop.circle", {"avatar-default-symbolic", QStyle::SP_DirHomeIcon}},
        {"person.badge.plus", {"contact-new-symbolic", QStyle::SP_DirHomeIcon}},
        {"rectangle.stack.badge.plus", {"bookmark-new-symbolic", QStyle::SP_FileDialogNewFolder}},
        {"questionmark.circle", {"dialog-question-symbolic", QStyle::SP_MessageBoxQuestion}},
        {"ipad", {"multimedia-player-symbolic", QStyle::SP_DriveHDIcon}},
        {"square.stack.3d.up", {"view-paged-symbolic", QStyle::SP_DirIcon}},
        {"tag", {"tag-symbolic", QStyle::SP_FileDialogListView, ":/symbols/tag.svg"}},
        {"magnifyingglass", {"edit-find-symbolic", QStyle::SP_FileDialogContentsView}},
        {"info.circle", {"dialog-information", QStyle::SP_MessageBoxInformation}},
        {"xmark.octagon", {"dialog-error", QStyle::SP_MessageBoxCritical}},
        // The empty states of the AI Fixes and Import History windows: no theme has these pictures.
        {"wand.and.stars", {"", QStyle::SP_FileDialogInfoView, ":/symbols/wand.and.stars.svg"}},
        {"tray.and.arrow.down", {"", QStyle::SP_ArrowDown, ":/symbols/tray.and.arrow.down.svg"}},
    };
    return table;
}

}  // namespace

QIcon symbolIcon(std::string_view symbol) {
    // A session without a desktop icon theme (a bare window manager, offscreen) would get the style's generic
    // pictures (folders for people and series): use Adwaita from the system's icon folders there.
    static const bool themed = [] {
        // "hicolor" is the base theme that others fall back on, so that name alone counts as
        // having no theme. The test runs once; a theme that changes later is not looked at again
        // here.
        if (!QIcon::themeName().isEmpty() && QIcon::themeName() != QLatin1String("hicolor")) return true;
        // Starts from the paths Qt already has, so those keep their precedence, and appends the
        // "icons" folder of each data location that is not yet listed: /usr/share adds
        // /usr/share/icons.
        QStringList paths = QIcon::themeSearchPaths();
        for (const auto& folder : QStandardPaths::standardLocations(QStandardPaths::GenericDataLocation))
            if (!paths.contains(folder + QLatin1String("/icons"))) paths << folder + QLatin1String("/icons");
        QIcon::setThemeSearchPaths(paths);
        QIcon::setThemeName(QStringLiteral("Adwaita"));
        return true;
    }();
    (void)themed;
    // A name without a row gives a null icon, not a generic picture.
    const auto found = mappings().find(symbol);
    if (found == mappings().end()) return {};
    if (found->second.bundled) initSymbolResources();
    // "tag" gets its SVG as the fallback, while "plus" has none and gets the style's
    // SP_FileDialogNewFolder.
    const auto fallback = found->second.bundled ? QIcon(QString::fromLatin1(found->second.bundled))
                                                : QApplication::style()->standardIcon(found->second.fallback);
    // The theme still wins over a bundled SVG when it has the named icon, so "tag" shows our
    // picture only where the theme lacks "tag-symbolic".
    return QIcon::fromTheme(QString::fromLatin1(found->second.themeName), fallback);
}

QIcon bundledSymbol(std::string_view symbol) {
    initSymbolResources();
    // The view need not end in a null character, so its size is passed along. The symbol itself is
    // the file name here: "textformat.size" looks for textformat.size.svg, not for the
    // textformat.svg that the table gives it.
    const auto file = QString(":/symbols/%1.svg").arg(QString::fromUtf8(symbol.data(), static_cast<qsizetype>(symbol.size())));
    // QIcon loads its file on demand, so one made from a missing path need not be null; this check
    // lets callers test the result with isNull.
    if (!QFile::exists(file)) return {};
    return QIcon(file);
}

}  // namespace tomery::app
