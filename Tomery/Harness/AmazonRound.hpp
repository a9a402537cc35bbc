#pragma once
// The Amazon round ("--script amazon", with "--data-dir" and a loopback "--amazon-server"): opens the settings
// window at the Devices pane through the Settings command, asks the Amazon section for its sign-in sheet, waits for
// the catalog to hold a signed-in session ("amazon_signin") and for the sheet to close ("amazon_sheet"), then for
// something outside to switch amazonSync off, runs one sync and reports the session ("amazon_signout"), and keeps
// the app up while amazonSync stays off. The sign-in itself happens on the server's pages in the sheet; the round
// never switches amazonSync itself. Without an accepted server it fails at once. GUI thread only.
#include "ScriptedRunSteps.hpp"

#include <QList>

class QDialog;
class QWidget;

namespace tomery::app {

struct ScriptedRun;

namespace amazonround {

// The first visible top-level window whose object name begins with "settings"; none without one.
QWidget* settingsWindow(const QList<QWidget*>& windows);
// A visible window-modal dialog of the window; none without one.
QDialog* attachedSheet(const QWidget* window);

}  // namespace amazonround

Task<void> amazonRound(ScriptedRun& run, QWidget* window);

}  // namespace tomery::app
