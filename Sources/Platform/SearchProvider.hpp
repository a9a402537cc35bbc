#pragma once
// What the desktop's search asks of Tomery, whatever shell asks it: the books of our own search index that match
// the words typed, what a result shows, and opening a result or a whole search in the app. The index file is read
// afresh for each request, read-only, so the app may rebuild it meanwhile. An identifier that doesn't parse as a
// book item is refused; an accepted one goes to the running app's ContinueActivity over the session bus, or, when
// no app serves there (or this provider serves another data directory), starts `tomery tomery://book/<id>`.
#include "Spotlight/LocalSearchIndex.hpp"

#include <QDBusConnection>
#include <QStringList>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace tomery::platform {

class SearchProvider {
public:
    static constexpr const char* serviceName = "org.quennet.tomery.SearchProvider";
    static constexpr const char* gnomePath = "/org/quennet/tomery/SearchProvider";
    static constexpr const char* krunnerPath = "/org/quennet/tomery/krunner";
    static constexpr const char* appService = "org.quennet.tomery";
    static constexpr const char* appPath = "/org/quennet/tomery";

    struct Options {
        std::filesystem::path dataDirectory;
        bool dataDirectoryGiven = false;  // then the app is started with it, and never asked over the bus
        std::string index = std::string(spotlight::LocalSearchIndex::libraryName);
    };
    // Starts the app with these arguments (after the program name); false when it couldn't be started.
    using Launch = std::function<bool(const std::vector<std::string>& arguments)>;

    SearchProvider(Options options, QDBusConnection bus, Launch launch);

    // The best matches of the words, at most 20; none when the index can't be read.
    std::vector<spotlight::LocalSearchIndex::Found> find(const QStringList& terms) const;
    std::vector<spotlight::LocalSearchIndex::Found> items(const QStringList& identifiers) const;
    // Shows the book in the app; false when the identifier names no book item.
    bool activate(const QString& identifier);
    // Shows the search in the app's library window.
    void launchSearch(const QStringList& terms);

    // Spawns `tomery` from the bin folder of this program's install prefix (the build tree alike), in a session of
    // its own.
    static Launch appBesideThisProgram();

private:
    std::vector<std::string> withDataDirectory(std::vector<std::string> arguments) const;
    bool appIsRunning() const;
    // Calls a method of the running app; false when it didn't answer.
    bool askApp(const char* method, const QString& argument) const;

    Options options_;
    QDBusConnection bus_;
    Launch launch_;
};

}  // namespace tomery::platform
