#pragma once
// What the window hands its inspectors: the engine (none when the catalog failed to open), the window's observed
// queries, covers, book commands, undo stack and where the editor runs, and the slots other views fill (the series
// follow button, the people sections of a book). GUI thread only.
#include "BookEditing.hpp"

#include "Tomery/BookList/BookCommands.hpp"
#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/Books/CoverSource.hpp"

#include "LibraryFS/Engine/Engine.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QUndoStack;
class QWidget;

namespace tomery::app {

struct InspectorEnvironment {
    const libraryfs::Engine* engine = nullptr;
    std::shared_ptr<ViewQueries> queries;  // none without an engine
    std::optional<CoverSource> covers;
    std::shared_ptr<BookCommands> commands;  // Open and Show in Folder; none: the buttons do nothing
    std::function<QUndoStack*()> undoStack;  // none, or answering none: edits are written without undo
    std::shared_ptr<catalog::Executor> workers;
    std::shared_ptr<catalog::Executor> gui;
    // The follow button beside a series link; none: no button.
    std::function<QWidget*(const std::string& seriesName, QWidget* parent)> makeFollowButton;
    // The owners, reading and devices sections of a book; none: nothing in their place.
    std::function<QWidget*(std::int64_t bookID, QWidget* parent)> makePeopleSections;

    // The editing context, when there is an engine with an editor.
    std::optional<BookEditing::Context> editing() const;
};

}  // namespace tomery::app
