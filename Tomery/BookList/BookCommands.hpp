#pragma once
// What the book lists ask of the book commands and of the window's book opener. The lists only decide which books
// a gesture acts on; running a command, building its menu and opening books belong to these. GUI thread only.
#include <QKeyEvent>
#include <QMenu>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

// Opens books in the built-in reader or another app.
class BookOpener {
public:
    enum class Kind { quick, open, newWindow };
    virtual ~BookOpener() = default;
    virtual void open(const std::vector<std::int64_t>& ids, Kind kind) = 0;
};

class BookCommands {
public:
    // In the order of the menus.
    enum class Command { open, showInFinder, quickLook, editDetails, markRead, markReading, markUnread, followDevices,
                         copyToDevice, sendToKindle, fixMetadata, deleteBooks, putBack };

    virtual ~BookCommands() = default;
    // Whether the command applies to these books.
    virtual bool isAvailable(Command command, const std::vector<std::int64_t>& ids) const = 0;
    // Runs the command for the books; beeps instead when it does not apply.
    virtual void run(Command command, const std::vector<std::int64_t>& ids) = 0;
    // The menu of book commands for these books.
    virtual std::unique_ptr<QMenu> contextMenu(const std::vector<std::int64_t>& ids, bool inRecentlyDeleted,
                                               bool containsManaged) = 0;
    // The command whose Ctrl+Shift key equivalent the press is (mark read, reading, unread, send to Kindle).
    virtual std::optional<Command> commandForKeyEvent(const QKeyEvent& event) const = 0;
    // The window's book opener, if any.
    virtual std::shared_ptr<BookOpener> opener() const = 0;
};

// The menu of a followed or unfollowed series, for the headers of a list grouped by series.
class SeriesMenus {
public:
    virtual ~SeriesMenus() = default;
    virtual std::unique_ptr<QMenu> menu(const std::string& seriesName) = 0;
};

}  // namespace tomery::app
