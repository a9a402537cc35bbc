/*
 * Keeps where the settings window should go next and announces each change; the setters store
 * before they emit, so a slot that reads the route back sees the new value.
 */
#include "Tomery/Common/SettingsRoute.hpp"

namespace tomery::app {

SettingsRoute& SettingsRoute::shared() {
    static SettingsRoute route;
    return route;
}

void SettingsRoute::setPage(std::optional<SettingsPage> page) {
    if (page == page_) return;
    page_ = page;
    emit pageChanged();
}

void SettingsRoute::setFocusKindleAddress(bool focus) {
    if (focus == focusKindleAddress_) return;
    focusKindleAddress_ = focus;
    emit focusKindleAddressChanged();
}

void SettingsRoute::setSignInToAmazon(bool signIn) {
    if (signIn == signInToAmazon_) return;
    signInToAmazon_ = signIn;
    emit signInToAmazonChanged();
}

void SettingsRoute::openPane(platform::PreferenceStore& preferences, const std::string& pane,
                             const std::function<void()>& openSettings) {
    // The pane is stored before setPage emits, so a slot that reads the preference finds the right
    // pane.
    preferences.set(paneKey, pane);
    // Drops a page left by an earlier openPage before the window opens.
    setPage(std::nullopt);
    if (openSettings) openSettings();
}

void SettingsRoute::openPage(platform::PreferenceStore& preferences, SettingsPage page) {
    preferences.set(paneKey, std::string(settingspanes::rawValue(page.pane())));
    setPage(page);
}

}  // namespace tomery::app
