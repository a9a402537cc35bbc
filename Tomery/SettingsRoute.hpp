#pragma once
// Where the settings window goes when it is next shown: a page within its pane (none: the pane's top) and whether
// the Devices pane should start the Amazon sign-in. One for the process; views set it before they open "settings"
// at a pane, whose name they store under "settingsPane". GUI thread only.
#include "Platform/PreferenceStore.hpp"

#include <QObject>

#include <functional>
#include <optional>
#include <string>

namespace tomery::app {

class SettingsRoute : public QObject {
    Q_OBJECT
public:
    static constexpr const char* paneKey = "settingsPane";

    static SettingsRoute& shared();

    const std::optional<std::string>& page() const { return page_; }
    void setPage(std::optional<std::string> page);
    bool signInToAmazon() const { return signInToAmazon_; }
    void setSignInToAmazon(bool signIn);

    // Stores the pane under "settingsPane", sends the pane to its top, then opens the settings window.
    void openPane(platform::PreferenceStore& preferences, const std::string& pane,
                  const std::function<void()>& openSettings);

signals:
    void pageChanged();
    void signInToAmazonChanged();

private:
    std::optional<std::string> page_;
    bool signInToAmazon_ = false;
};

}  // namespace tomery::app
