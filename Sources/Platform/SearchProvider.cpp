/*
 * Answers desktop searches from the index file and hands chosen results to the app. Lookups open a
 * reader of their own and give an empty list when the index can't be used. Opening a book or a
 * search first tries the running app over the bus, then falls back to launching it with arguments
 * that say the same.
 */
#include "Platform/SearchProvider.hpp"

#include "LibraryFS/Engine/SpotlightItem.hpp"
#include "Metadata/ChildSpawn.hpp"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>

// Handed to the spawned app, so it starts with this process's environment.
extern char** environ;

namespace tomery::platform {

using spotlight::LocalSearchIndex;

SearchProvider::SearchProvider(Options options, QDBusConnection bus, Launch launch)
    : options_(std::move(options)), bus_(std::move(bus)), launch_(std::move(launch)) {}

// The index name is checked before a path is made from it. The terms are joined with blanks, so
// "war" and "peace" are searched as "war peace".
std::vector<LocalSearchIndex::Found> SearchProvider::find(const QStringList& terms) const {
    if (!LocalSearchIndex::isValidName(options_.index)) return {};
    auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(options_.dataDirectory, options_.index));
    if (!reader) return {};
    auto found = reader->search(terms.join(' ').toStdString());
    return found ? std::move(*found) : std::vector<LocalSearchIndex::Found>{};
}

std::vector<LocalSearchIndex::Found> SearchProvider::items(const QStringList& identifiers) const {
    if (!LocalSearchIndex::isValidName(options_.index)) return {};
    auto reader = LocalSearchIndex::Reader::open(LocalSearchIndex::fileFor(options_.dataDirectory, options_.index));
    if (!reader) return {};
    std::vector<std::string> wanted;
    for (const auto& identifier : identifiers) wanted.push_back(identifier.toStdString());
    auto found = reader->items(wanted);
    return found ? std::move(*found) : std::vector<LocalSearchIndex::Found>{};
}

// A given data directory answers false even when an app is on the bus, which sends callers to the
// launch path. A bus query that fails also reads as false.
bool SearchProvider::appIsRunning() const {
    if (options_.dataDirectoryGiven || !bus_.isConnected()) return false;
    const auto* bus = bus_.interface();
    return bus && bus->isServiceRegistered(appService).value();
}

bool SearchProvider::askApp(const char* method, const QString& argument) const {
    // A plain message (no introspection first); the event loop runs meanwhile, so a caller on this thread answers.
    auto message = QDBusMessage::createMethodCall(appService, appPath, appService, method);
    message << argument;
    // The reply is valid only when it carries a string, so the app's method has to return one; an
    // error or another type counts as unanswered.
    const QDBusReply<QString> reply = bus_.call(message, QDBus::BlockWithGui);
    return reply.isValid();
}

std::vector<std::string> SearchProvider::withDataDirectory(std::vector<std::string> arguments) const {
    // Put in front of the rest: "--search", "war" becomes "--data-dir", the folder, "--search",
    // "war".
    if (options_.dataDirectoryGiven) arguments.insert(arguments.begin(), {"--data-dir", options_.dataDirectory.string()});
    return arguments;
}

bool SearchProvider::activate(const QString& identifier) {
    const auto bookID = libraryfs::SpotlightItem::bookIDFrom(identifier.toStdString());
    if (!bookID) return false;
    if (appIsRunning()) {
        if (askApp("ContinueActivity", QString::fromStdString(libraryfs::SpotlightItem::identifier(*bookID))))
            return true;
    }
    (void)launch_(withDataDirectory({"tomery://book/" + std::to_string(*bookID)}));
    return true;
}

void SearchProvider::launchSearch(const QStringList& terms) {
    const auto text = terms.join(' ');
    // Trimming serves this test alone; the text goes on as typed.
    if (text.trimmed().isEmpty()) return;
    if (appIsRunning()) {
        // An app that quit or didn't answer since the check falls through to the launch.
        if (askApp("Search", text)) return;
    }
    (void)launch_(withDataDirectory({"--search", text.toStdString()}));
}

SearchProvider::Launch SearchProvider::appBesideThisProgram() {
    return [](const std::vector<std::string>& arguments) {
        std::error_code error;
        // Resolved at each launch, from the running program and not from the search path, so the
        // app of the same install is started.
        const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
        if (error) return false;
        // <prefix>/libexec/tomery/tomery-search-provider → <prefix>/bin/tomery
        const auto program = self.parent_path().parent_path().parent_path() / "bin" / "tomery";
        metadata::ChildSpawn spawn;
        spawn.ownSession();
        pid_t child = 0;
        // Zero from the spawn means started. The child's id isn't kept, and nothing here waits for
        // the app to end.
        return spawn.spawn(program.string(), arguments, environ, child) == 0;
    };
}

}  // namespace tomery::platform
