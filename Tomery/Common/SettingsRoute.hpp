#pragma once
// Where the settings window goes when it is next shown, whether it is open or not: a page within its pane (a
// person or a device; none: the pane itself) and one-shot requests to sections of the Devices pane. One for the
// process. To open the window at a place, store the pane's raw name under "settingsPane", set the route, then open
// the scene "settings". GUI thread only.
#include "SettingsPane.hpp"
#include "Platform/PreferenceStore.hpp"

#include <QObject>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace tomery::app {

// A page a route can ask for: one person's (People pane) or one device's (Devices pane).
struct SettingsPage {
    enum class Kind { person, device };
    Kind kind = Kind::person;
    std::int64_t id = 0;

    static SettingsPage person(std::int64_t id) { return {Kind::person, id}; }
    static SettingsPage device(std::int64_t id) { return {Kind::device, id}; }
    // The pane that shows the page.
    SettingsPane pane() const { return kind == Kind::person ? SettingsPane::people : SettingsPane::devices; }

    auto operator<=>(const SettingsPage&) const = default;
};

class SettingsRoute : public QObject {
    Q_OBJECT
public:
    static constexpr const char* paneKey = settingspanes::preferenceKey;

    static SettingsRoute& shared();

    // Setting a value equal to the one held announces nothing.
    const std::optional<SettingsPage>& page() const { return page_; }
    void setPage(std::optional<SettingsPage> page);
    bool focusKindleAddress() const { return focusKindleAddress_; }
    void setFocusKindleAddress(bool focus);
    bool signInToAmazon() const { return signInToAmazon_; }
    void setSignInToAmazon(bool signIn);

    // Stores the pane under "settingsPane", sends the pane to its top, then opens the settings window.
    void openPane(platform::PreferenceStore& preferences, const std::string& pane,
                  const std::function<void()>& openSettings);
    // Stores the page's pane under "settingsPane" and shows the page, as a link row inside the window does.
    void openPage(platform::PreferenceStore& preferences, SettingsPage page);

signals:
    void pageChanged();
    void focusKindleAddressChanged();
    void signInToAmazonChanged();

private:
    std::optional<SettingsPage> page_;
    bool focusKindleAddress_ = false;
    bool signInToAmazon_ = false;
};

}  // namespace tomery::app
