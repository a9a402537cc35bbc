#pragma once
// The app's side of the assistant's screen: shows places in the front library window, steps, closes and detaches
// the reader, opens books and reveals their files, as the person's clicks would. A tool's thread calls it and waits
// while the work is posted to the GUI thread; the waits are 20 ms steps against monotonic deadlines there, so the
// GUI thread never blocks. Stateless: every call works from `LibraryWindows`, the live reader sessions and the
// windows at that moment.
#include "Tomery/Common/TestDisplay.hpp"

#include "Platform/PreferenceStore.hpp"

#include "Assistant/AssistantScreen.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tomery::app {

class LibraryWindow;
class ReaderSession;

// Runs `work` on the GUI thread and waits on this one for the answer it hands to its callback, in 20 ms steps up to
// `limit`; `fallback` when it doesn't come (or the waits were abandoned at quit). Never call it on the GUI thread.
template <class T>
T waitForGui(std::function<void(std::function<void(T)>)> work, T fallback, std::chrono::milliseconds limit);
// From now on every wait gives up at once: the app is quitting.
void abandonGuiWaits();

class AppAssistantScreen final : public assistant::AssistantScreen {
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        platform::PreferenceStore* preferences = nullptr;  // where "settingsPane" goes
        // A harness launch: windows are raised without taking the focus, on the test display.
        bool harness = false;
        // Where the test display is looked for; none: the system's screens.
        const ScreenSource* screens = nullptr;
        // Reveals files; none: the desktop's file manager.
        std::function<void(const std::vector<std::filesystem::path>&)> reveal;
        // Opens one file in its default app; none: QDesktopServices.
        std::function<void(const std::filesystem::path&)> openFile;
    };

    explicit AppAssistantScreen(Setup setup);

    std::vector<std::string> paneNames() override;
    std::expected<assistant::ShownScreen, assistant::ToolFailure> show(const assistant::ShowRequest& request) override;
    assistant::ShownScreen currentScreen() override;
    std::expected<std::string, assistant::ToolFailure> open(const std::vector<std::int64_t>& ids,
                                                           assistant::OpenHow how) override;
    std::expected<void, assistant::ToolFailure> reveal(const std::vector<std::int64_t>& ids) override;

    // GUI thread: brings the window forward. An ordinary launch shows, raises and activates it; a harness launch
    // raises it without activating, first giving it the test display's frame on the first secondary screen unless
    // that screen already shows most of it. A minimized window comes back first.
    static void present(QWidget* window, bool harness, const ScreenSource& screens = ScreenSource::system());
    // GUI thread: the screen as it is, for the front library window.
    static assistant::ShownScreen shownScreen(LibraryWindow* window);

private:
    std::shared_ptr<const Setup> setup_;
};

}  // namespace tomery::app

#include "AssistantScreen.inl"
