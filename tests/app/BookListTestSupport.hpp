/*
 * Makes book rows with predictable ids and stands in for the interfaces through which the book
 * list reaches the rest of the app. The recording classes do no real work: they append each call
 * to a public list, which a test reads after driving the list, and hand back simple results set by
 * public fields. The file lookup instead holds on to each request with its callback, so a test
 * decides when the answer arrives and can look at the state before it.
 */
#pragma once
// Rows, recording book commands, a recording opener and a lookup answered by hand, for the book list tests.
#include "Tomery/BookList/BookCommands.hpp"
#include "Tomery/QuickLook/QuickLookPanel.hpp"

#include "Catalog/Records/BookRow.hpp"

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace apptest {

// A row with the id, a title made from it, and the given author and series.
inline tomery::catalog::BookRow bookRow(std::int64_t id, std::string author = "Author",
                                        std::optional<std::string> series = std::nullopt, bool managed = true) {
    tomery::catalog::BookRow row;
    row.id = id;
    row.title = "Book " + std::to_string(id);
    row.sortTitle = row.title;
    // Copied here and moved on the next line. In the other order the author would be read after it
    // had been moved from.
    row.author = author;
    row.authorSort = std::move(author);
    row.seriesName = std::move(series);
    row.isManaged = managed;
    return row;
}

// Rows with ids first…first+count-1.
inline std::vector<tomery::catalog::BookRow> bookRows(std::int64_t first, std::int64_t count,
                                                      const std::string& author = "Author") {
    std::vector<tomery::catalog::BookRow> rows;
    // Ids follow each other without gaps, so the row index of a book is its id minus the first id.
    // A count of zero gives an empty list.
    for (std::int64_t i = 0; i < count; ++i) rows.push_back(bookRow(first + i, author));
    return rows;
}

class RecordingOpener final : public tomery::app::BookOpener {
public:
    void open(const std::vector<std::int64_t>& ids, Kind kind) override { opened.emplace_back(ids, kind); }
    std::vector<std::pair<std::vector<std::int64_t>, Kind>> opened;
};

// Every command applies unless listed in `unavailable`; Ctrl+Shift+R/G/U/K are mark read, reading, unread and send
// to Kindle.
class RecordingCommands final : public tomery::app::BookCommands {
public:
    bool isAvailable(Command command, const std::vector<std::int64_t>&) const override {
        // The books play no part in the answer, so a test switches a command off for any selection
        // by putting it in the set.
        return !unavailable.contains(command);
    }
    void run(Command command, const std::vector<std::int64_t>& ids) override { runs.emplace_back(command, ids); }
    std::unique_ptr<QMenu> contextMenu(const std::vector<std::int64_t>& ids, bool inRecentlyDeleted,
                                       bool containsManaged) override {
        menus.push_back({ids, inRecentlyDeleted, containsManaged});
        // An empty menu is enough: it is not null, which lets a test tell "a menu was made" from
        // "none was offered".
        return std::make_unique<QMenu>();
    }
    std::optional<Command> commandForKeyEvent(const QKeyEvent& event) const override {
        static const std::map<int, Command> table = {{Qt::Key_R, Command::markRead},
                                                     {Qt::Key_G, Command::markReading},
                                                     {Qt::Key_U, Command::markUnread},
                                                     {Qt::Key_K, Command::sendToKindle}};
        // Only these four modifiers are compared, and they must be exactly Ctrl and Shift.
        // Ctrl+Shift+Alt+R gives no command, while an extra keypad flag makes no difference.
        if ((event.modifiers() & (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier)) !=
            (Qt::ShiftModifier | Qt::ControlModifier))
            return std::nullopt;
        const auto found = table.find(event.key());
        if (found == table.end()) return std::nullopt;
        return found->second;
    }
    std::shared_ptr<tomery::app::BookOpener> opener() const override { return openerToUse; }

    struct Menu {
        std::vector<std::int64_t> ids;
        bool inRecentlyDeleted;
        bool containsManaged;
    };
    std::set<Command> unavailable;
    std::vector<std::pair<Command, std::vector<std::int64_t>>> runs;
    std::vector<Menu> menus;
    // Null until a test sets it, which stands for commands that have no opener.
    std::shared_ptr<tomery::app::BookOpener> openerToUse;
};

class RecordingSeriesMenus final : public tomery::app::SeriesMenus {
public:
    std::unique_ptr<QMenu> menu(const std::string& seriesName) override {
        asked.push_back(seriesName);
        auto menu = std::make_unique<QMenu>();
        // The title carries the series name, so the returned menu can be told apart from one for
        // another series.
        menu->setTitle(QString::fromStdString(seriesName));
        return menu;
    }
    std::vector<std::string> asked;
};

// Keeps each lookup until the test answers it.
class ManualFileLookup final : public tomery::app::FileLookup {
public:
    // Returns without calling back. The caller stays in its waiting state until the test calls
    // answer().
    void files(std::vector<std::int64_t> ids, std::function<void(std::optional<Files>)> done) override {
        pending.push_back({std::move(ids), std::move(done)});
    }
    struct Pending {
        std::vector<std::int64_t> ids;
        std::function<void(std::optional<Files>)> done;
    };
    // Answers lookup `index` with a file per id ("/books/<id>.epub"), leaving out the ids in `without`.
    void answer(std::size_t index, const std::set<std::int64_t>& without = {}) {
        Files files;
        for (const auto id : pending.at(index).ids)
            if (!without.contains(id)) files.emplace_back(id, "/books/" + std::to_string(id) + ".epub");
        // The entry stays in the list after it is answered, so later lookups keep their numbers:
        // the second is index 1 whether or not the first has been answered. An index not yet asked
        // for throws.
        pending.at(index).done(std::move(files));
    }
    std::vector<Pending> pending;
};

}  // namespace apptest
