#pragma once
// What the launch options do once the first library window exists: its starting state (layout, cover size,
// search, selected book, the open recorder), and the library actions a test launch asks for (library folder,
// watched folder, Calibre import, added books, deletions with their "deleted ids=… to=…" line, put-back, emptying
// Recently Deleted, a backup, AI fixes), in that order, each awaited before the next. Library actions run only in
// a launch with a data directory.
#include "Tomery/Common/BrowseState.hpp"
#include "Tomery/Common/LaunchOptions.hpp"

#include "LibraryFS/Engine/Engine.hpp"
#include "Platform/PreferenceStore.hpp"

#include <ostream>

namespace tomery::app::launchactions {

// The window's starting state. GUI thread.
void applyToWindow(const LaunchOptions& options, BrowseState& state, platform::PreferenceStore& preferences,
                   std::ostream& out);

// The library actions; blocks until every one has finished, so it runs off the GUI thread. Setting writes that
// fail are passed over; the services report their own failures in their jobs.
void applySettings(const LaunchOptions& options, const libraryfs::Engine& engine, std::ostream& out, double now);

}  // namespace tomery::app::launchactions
