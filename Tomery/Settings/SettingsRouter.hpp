#pragma once
// Which view fills the settings window for each pane and each page, built afresh every time the detail column is
// built (a pane's model is never shared with another pane). A pane or page whose own view isn't part of the app yet
// gets a placeholder; each one plugs in as its own entry here. GUI thread only.
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsPane.hpp"

#include "Tomery/Common/SettingsRoute.hpp"

#include <QWidget>

namespace tomery::app {

// A new view of the pane's content.
QWidget* makePaneContent(SettingsPane pane, const SettingsContext& context, QWidget* parent = nullptr);
// A new view of the page (a person's or a device's).
QWidget* makePageContent(const SettingsPage& page, const SettingsContext& context, QWidget* parent = nullptr);
// The desktop search section the Browsing pane shows last.
QWidget* makeSpotlightSettings(const SettingsContext& context, QWidget* parent = nullptr);

}  // namespace tomery::app
