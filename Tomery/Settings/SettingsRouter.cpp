/*
 * Turns a settings pane or page into the widget that shows it, building a new one at each call and
 * keeping nothing between calls. The settings window asks for the content whenever it rebuilds its
 * detail column and passes that column as the parent, so the view goes when the column is deleted.
 */
#include "SettingsRouter.hpp"

#include "BackupsPane.hpp"
#include "BrowsingPane.hpp"
#include "FilesPane.hpp"
#include "ImportPane.hpp"
#include "MetadataPane.hpp"
#include "NotificationsPane.hpp"
#include "PeoplePane.hpp"
#include "PersonPage.hpp"
#include "PagePane.hpp"
#include "ReaderPane.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "TextPane.hpp"
#include "ThemesPane.hpp"

#include "Tomery/Devices/DevicePage.hpp"
#include "Tomery/Devices/DevicesPane.hpp"
#include "SpotlightSettings.hpp"

namespace tomery::app {

// There is no default case, so a compiler that warns about unhandled enumerators can point out a
// pane added without a view here.
QWidget* makePaneContent(SettingsPane pane, const SettingsContext& context, QWidget* parent) {
    switch (pane) {
        case SettingsPane::files: return new FilesPane(context, parent);
        case SettingsPane::metadata: return new MetadataPane(context, parent);
        case SettingsPane::browsing: return new BrowsingPane(context, parent);
        case SettingsPane::backups: return new BackupsPane(context, parent);
        case SettingsPane::people: return new PeoplePane(context, parent);
        case SettingsPane::notifications: return new NotificationsPane(context, parent);
        case SettingsPane::import: return new ImportPane(context, parent);
        case SettingsPane::reader: return new ReaderPane(context, parent);
        case SettingsPane::text: return new TextPane(context, parent);
        case SettingsPane::page: return new PagePane(context, parent);
        case SettingsPane::themes: return new ThemesPane(context, parent);
        case SettingsPane::devices: return new DevicesPane(context, parent);
    }
    // Reached when the value matches no case. The caller gets a placeholder widget, which it can
    // lay out like a real pane.
    return unavailableContent({}, parent);
}

// The kind chooses the view and the id tells that view whose page to show, so the two have to be
// read together.
QWidget* makePageContent(const SettingsPage& page, const SettingsContext& context, QWidget* parent) {
    switch (page.kind) {
        case SettingsPage::Kind::person: return new PersonPage(page.id, context, parent);
        case SettingsPage::Kind::device: return new DevicePage(page.id, context, {}, parent);
    }
    return unavailableContent({}, parent);
}

QWidget* makeSpotlightSettings(const SettingsContext& context, QWidget* parent) {
    return new SpotlightSettings(context, parent);
}

}  // namespace tomery::app
