#pragma once
// What the settings window hands every pane it builds: the open library (none while no library is open), the UI
// preferences, the observed queries on the catalog, where off-GUI work runs, the one queue that keeps settings writes
// in call order, and the app's hooks the panes call. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/Common/ConnectedDevices.hpp"
#include "Tomery/Common/FilePanel.hpp"
#include "Tomery/Common/Scene.hpp"

#include "Platform/PreferenceStore.hpp"

#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Threads/Executor.hpp"

#include "LibraryFS/Engine/Engine.hpp"
#include "SendToKindle/MailAccountsFile.hpp"
#include "SendToKindle/MailPasswords.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tomery::app {

struct SettingsContext {
    const libraryfs::Engine* engine = nullptr;
    platform::PreferenceStore* preferences = nullptr;
    std::shared_ptr<ViewQueries> queries;            // none without an engine
    std::shared_ptr<catalog::Executor> workers;      // off the GUI thread: backups, restores, emptying, moves
    std::shared_ptr<catalog::Executor> settingsWrites;  // one item at a time, in call order
    std::shared_ptr<catalog::Executor> gui;          // back on the GUI thread
    // Every library window moves to Recently Deleted and the first one on screen comes forward.
    std::function<void()> showRecentlyDeleted = [] {};
    // Quits the app (after "Quit and Restore").
    std::function<void()> quit = [] {};
    // A library window comes forward showing the place (a person's books, the books of nobody).
    std::function<void(const catalog::BookFilter&)> showInLibrary = [](const catalog::BookFilter&) {};
    // The devices mounted now; none: nothing reads as connected.
    std::shared_ptr<ConnectedDevices> connected;
    // Opens a window of the app, or brings it forward.
    std::function<void(Scene)> openWindow = [](Scene) {};
    // Where folders are chosen; none: nothing is chosen.
    std::shared_ptr<FilePanel> panel;
    // The mail accounts Send to Kindle sends from, and where their passwords live; none: they can't be edited.
    std::optional<sendtokindle::MailAccountsFile> mailAccounts;
    std::shared_ptr<sendtokindle::MailPasswords> mailPasswords;
    // Where a result line of a launch that is not a person's goes (standard output in the app).
    std::function<void(const std::string&)> printResult = [](const std::string& line) {
        std::fputs((line + "\n").c_str(), stdout);
        std::fflush(stdout);
    };
};

}  // namespace tomery::app
