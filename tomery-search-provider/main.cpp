// tomery-search-provider: lets the desktop's search (GNOME Shell, KRunner) find books in Tomery's search index and
// open them in the app; with --query, prints "book.<id>\t<title>" lines for a search text instead.
#include "Catalog/Settings/UserFolders.hpp"
#include "Platform/GnomeSearchProvider.hpp"
#include "Platform/KRunnerProvider.hpp"
#include "Platform/SearchProvider.hpp"
#include "ProviderOptions.hpp"

#include <QCoreApplication>

#include <csignal>
#include <iostream>

using namespace tomery;

int main(int argc, char** argv) {
    // With the signal ignored, the system discards finished children at once instead of keeping
    // them as zombies.
    std::signal(SIGCHLD, SIG_IGN);  // the apps it starts are never waited for
    const std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    std::error_code ignored;
    // This overload reports failure through the error code instead of throwing; the path is then
    // empty, and a relative data directory stays relative.
    const auto parsed = searchprovider::ProviderOptions::parse(arguments, std::filesystem::current_path(ignored));
    if (std::holds_alternative<searchprovider::ProviderOptions::Help>(parsed)) {
        std::cout << searchprovider::ProviderOptions::usage << "\n";
        return 0;
    }
    if (const auto* failure = std::get_if<searchprovider::ProviderOptions::Failure>(&parsed)) {
        std::cerr << "tomery-search-provider: " << failure->message << "\n"
                  << searchprovider::ProviderOptions::usage << "\n";
        // Usage mistakes exit with 2, failures while searching or registering with 1.
        return 2;
    }
    const auto& options = std::get<searchprovider::ProviderOptions>(parsed);

    platform::SearchProvider::Options served;
    // Recorded before the default is filled in, because afterwards a given folder and the default
    // one look alike.
    served.dataDirectoryGiven = options.dataDirectory.has_value();
    served.dataDirectory = options.dataDirectory ? *options.dataDirectory : catalog::UserFolders::dataDirectory();
    served.index = options.index;

    // Answered before any Qt application or bus connection exists, so a query works without a
    // desktop session. An empty query text still counts as given.
    if (options.query) {
        const auto file = spotlight::LocalSearchIndex::fileFor(served.dataDirectory, served.index);
        auto reader = spotlight::LocalSearchIndex::Reader::open(file);
        if (!reader) {
            std::cerr << "tomery-search-provider: " << reader.error() << "\n";
            return 1;
        }
        auto found = reader->search(*options.query);
        if (!found) {
            std::cerr << "tomery-search-provider: " << found.error() << "\n";
            return 1;
        }
        // No matches print nothing and still exit with 0.
        for (const auto& item : *found) std::cout << item.identifier << '\t' << item.title << '\n';
        return 0;
    }

    QCoreApplication app(argc, argv);
    auto bus = QDBusConnection::sessionBus();
    // Both front ends below are built on this one provider; declared before them, it is destroyed
    // after them.
    platform::SearchProvider provider(served, bus, platform::SearchProvider::appBesideThisProgram());
    platform::GnomeSearchProvider gnome(provider);
    platform::KRunnerProvider krunner(provider);
    // The service name is claimed last, so clients that see it appear find both front ends already
    // registered. The first step to fail skips the rest.
    if (!gnome.registerOn(bus) || !krunner.registerOn(bus) || !bus.registerService(platform::SearchProvider::serviceName)) {
        std::cerr << "tomery-search-provider: can't serve " << platform::SearchProvider::serviceName
                  << " on the session bus\n";
        return 1;
    }
    return app.exec();
}
