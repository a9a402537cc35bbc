#pragma once
// The titles and key equivalents of the book commands, as their menus show them. The titles also name the undo
// steps of the read-state commands.
#include "Tomery/BookList/BookCommands.hpp"

#include <QKeySequence>
#include <QString>


namespace tomery::app {

// "Open", "Show in Folder", …, "Fix Metadata with AI…", "Delete", "Put Back".
QString commandTitle(BookCommands::Command command);
// Ctrl+Y, Ctrl+I, Shift+Ctrl+R/E/U/K, Delete; empty for the others.
QKeySequence commandShortcut(BookCommands::Command command);

}  // namespace tomery::app
