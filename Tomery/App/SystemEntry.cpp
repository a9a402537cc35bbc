/*
 * Turns requests from the desktop into work on the book flows and the windows. A request checks
 * its input first and answers an error text or false at once; what passes goes to whenReady, which
 * runs it immediately when the engine is there and otherwise queues it until setEngine hands one
 * over. Opening a found book goes one step further: it reads the catalog on a worker and returns
 * to the GUI thread to show the result.
 */
#include "SystemEntry.hpp"

#include "LibraryFS/Engine/SpotlightItem.hpp"
#include "LibraryFS/Import/ServiceRequest.hpp"


#include <unordered_set>

namespace tomery::app {

using libraryfs::ServiceRequest;

SystemEntry::SystemEntry(BookFlows& flows, WindowRouter& windows, std::function<void()> beep)
    : flows_(flows), windows_(windows), beep_(std::move(beep)) {}

// Answers still on their way share this flag and hold a bare `this`; a late one sees false and
// does nothing.
SystemEntry::~SystemEntry() { *alive_ = false; }

void SystemEntry::setEngine(const libraryfs::Engine* engine) {
    // Only the first call counts, even one that brought no engine.
    if (decided_) return;
    decided_ = true;
    engine_ = engine;
    if (!engine_) return;
    // The queue is moved out before it runs, so work that calls back into the entry can't disturb
    // the loop; engine_ is already set, so what it asks for runs at once.
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& work : waiting) work(*engine_);
}

void SystemEntry::whenReady(std::function<void(const libraryfs::Engine&)> work) {
    if (engine_) {
        work(*engine_);
        return;
    }
    waiting_.push_back(std::move(work));
}

void SystemEntry::reportEvent(const std::string& event, const std::string& detail) const {
    if (report_) report_(event, detail);
}

QString SystemEntry::addFiles(const QStringList& locations) {
    std::vector<std::string> urls;
    for (const auto& location : locations) {
        const auto text = location.toStdString();
        // One location that is no file path refuses the whole request, before anything is queued.
        if (!ServiceRequest::filePath(text)) return QString::fromUtf8(onlyFiles);
        urls.push_back(text);
    }
    if (urls.empty()) return QString::fromUtf8(onlyFiles);
    whenReady([this, urls](const libraryfs::Engine& engine) {
        const auto importable = ServiceRequest::importableURLs(urls);
        reportEvent("add", "given=" + std::to_string(urls.size()) + " books=" + std::to_string(importable.size()));
        if (importable.empty() && beep_) beep_();
        // Every file given gets an outcome: what the import can't take fails there, with its reason.
        std::vector<std::filesystem::path> items;
        // /a/b.epub and /a/./b.epub normalise to the same text and are added once, in the spelling
        // that came first.
        std::unordered_set<std::string> taken;
        for (const auto& url : urls)
            if (auto path = ServiceRequest::filePath(url))
                if (taken.insert(path->lexically_normal().string()).second) items.push_back(*path);
        flows_.addBooks(engine, std::move(items));
    });
    return {};
}

QString SystemEntry::search(const QString& text) {
    const auto searchText = ServiceRequest::searchText(text.toStdString());
    if (!searchText) return QString::fromUtf8(noText);
    whenReady([this, searchText](const libraryfs::Engine&) {
        const auto shown = windows_.show({"all", *searchText, std::nullopt});
        reportEvent("search", "search=" + (shown ? shown->search : std::string()));
    });
    return {};
}

bool SystemEntry::continueActivity(const QString& identifier) {
    const auto parsed = libraryfs::SpotlightItem::bookIDFrom(identifier.toStdString());
    if (!parsed) return false;
    const auto bookID = *parsed;
    whenReady([this, bookID](const libraryfs::Engine& engine) {
        // Whether the book is there, and in Recently Deleted; none when it is not.
        auto look = [books = engine.books(), bookID]() -> std::optional<bool> {
            const auto book = books->book(bookID);
            if (book && *book) return (*book)->deletedAt.has_value();
            return std::nullopt;
        };
        auto show = [this, bookID](std::optional<bool> deleted) {
            if (deleted) {
                const auto shown = windows_.show({*deleted ? "recentlyDeleted" : "all", "", std::vector<std::int64_t>{bookID}});
                std::string selected;
                if (shown)
                    for (const auto id : shown->selection) selected += (selected.empty() ? "" : ",") + std::to_string(id);
                reportEvent("spotlight", "book=" + std::to_string(bookID) + " found=1 selected=" + selected);
                return;
            }
            (void)windows_.show({"all", "", std::vector<std::int64_t>{}});
            if (beep_) beep_();
            reportEvent("spotlight", "book=" + std::to_string(bookID) + " found=0 selected=");
        };
        if (!workers_ || !gui_) return show(look());
        // look touches only what it captured, so it may run on a worker; show uses `this` and
        // waits for the GUI thread and the check of the flag.
        workers_->post([look, show, gui = gui_, alive = alive_] {
            gui->post([found = look(), show, alive] {
                if (*alive) show(found);
            });
        });
    });
    // True says only that the identifier could be read; a missing book beeps later, in show.
    return true;
}

}  // namespace tomery::app
