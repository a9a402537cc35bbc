/*
 * Holds one process-wide route whose setters store the new value before they signal and stay
 * silent when it is unchanged.
 */
#include "SettingsRoute.hpp"

namespace tomery::app {

SettingsRoute& SettingsRoute::shared() {
    static SettingsRoute route;
    return route;
}

void SettingsRoute::setPage(std::optional<std::string> page) {
    if (page == page_) return;
    page_ = std::move(page);
    emit pageChanged();
}

void SettingsRoute::setSignInToAmazon(bool signIn) {
    if (signIn == signInToAmazon_) return;
    signInToAmazon_ = signIn;
    emit signInToAmazonChanged();
}

void SettingsRoute::openPane(platform::PreferenceStore& preferences, const std::string& pane,
                             const std::function<void()>& openSettings) {
    preferences.set(paneKey, pane);
    setPage(std::nullopt);
    // Comes last, so that the window opens with pane and page settled; an empty function opens
    // nothing.
    if (openSettings) openSettings();
}

}  // namespace tomery::app
