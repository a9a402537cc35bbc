/*
 * Serves KRunner's D-Bus queries from the same SearchProvider interface that the GNOME provider
 * uses. `Match` turns a query into ranked matches whose ids are the provider's identifiers, and
 * `Run` gets such an id back to activate it. The stream operators define how matches and actions
 * travel over the bus.
 */
#include "Platform/KRunnerProvider.hpp"

#include "Platform/SearchProvider.hpp"

#include <QDBusMetaType>

namespace tomery::platform {

// The field order is the wire format; the reading operator must follow the same order.
QDBusArgument& operator<<(QDBusArgument& argument, const RemoteMatch& match) {
    argument.beginStructure();
    argument << match.id << match.text << match.iconName << match.type << match.relevance << match.properties;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RemoteMatch& match) {
    argument.beginStructure();
    argument >> match.id >> match.text >> match.iconName >> match.type >> match.relevance >> match.properties;
    argument.endStructure();
    return argument;
}

QDBusArgument& operator<<(QDBusArgument& argument, const RemoteAction& action) {
    argument.beginStructure();
    argument << action.id << action.text << action.iconName;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, RemoteAction& action) {
    argument.beginStructure();
    argument >> action.id >> action.text >> action.iconName;
    argument.endStructure();
    return argument;
}

KRunnerProvider::KRunnerProvider(SearchProvider& provider, QObject* parent) : QObject(parent), provider_(provider) {
    // Registration ties the stream operators to their types; it must precede the first call that
    // returns them.
    qDBusRegisterMetaType<RemoteMatch>();
    qDBusRegisterMetaType<RemoteMatches>();
    qDBusRegisterMetaType<RemoteAction>();
    qDBusRegisterMetaType<RemoteActions>();
}

bool KRunnerProvider::registerOn(QDBusConnection bus) {
    return bus.isConnected() && bus.registerObject(SearchProvider::krunnerPath, this, QDBusConnection::ExportAllSlots);
}

// No extra actions are offered, so `Run` ignores its action argument.
RemoteActions KRunnerProvider::Actions() { return {}; }

RemoteMatches KRunnerProvider::Match(const QString& query) {
    RemoteMatches matches;
    const auto found = provider_.find(query.split(' ', Qt::SkipEmptyParts));
    for (std::size_t rank = 0; rank < found.size(); ++rank) {
        const auto& item = found[rank];
        RemoteMatch match;
        match.id = QString::fromStdString(item.identifier);
        match.text = QString::fromStdString(item.title);
        match.iconName = "org.quennet.tomery";
        // Compares the whole query, not its words: "dune " matches the title "Dune" exactly.
        const bool exact = match.text.compare(query.trimmed(), Qt::CaseInsensitive) == 0;
        match.type = exact ? exactMatch : possibleMatch;
        // Keeps the provider's order, as KRunner sorts by relevance: rank 0 gives 1.0, rank 5
        // gives 0.95.
        match.relevance = 1.0 - static_cast<double>(rank) / 100.0;
        // Puts a description of several lines on one: "A\nB" becomes "A · B".
        if (!item.description.empty()) match.properties["subtext"] = QString::fromStdString(item.description).split('\n').join(" · ");
        matches << match;
    }
    return matches;
}

void KRunnerProvider::Run(const QString& matchId, const QString&) { (void)provider_.activate(matchId); }

}  // namespace tomery::platform
