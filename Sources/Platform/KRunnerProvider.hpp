#pragma once
// KRunner's D-Bus runner interface (org.kde.krunner1) over a SearchProvider: Match answers the books of the query
// (a title equal to the query, ignoring case, as an exact match, the rest as possible ones, in rank order), Actions
// offers none, Run opens the match's book.
#include <QDBusArgument>
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariantMap>

namespace tomery::platform {

class SearchProvider;

struct RemoteMatch {
    QString id;
    QString text;
    QString iconName;
    int type = 0;  // KRunner's match types: 30 possible, 100 exact
    double relevance = 0;
    QVariantMap properties;
};
struct RemoteAction {
    QString id;
    QString text;
    QString iconName;
};
using RemoteMatches = QList<RemoteMatch>;
using RemoteActions = QList<RemoteAction>;

QDBusArgument& operator<<(QDBusArgument& argument, const RemoteMatch& match);
const QDBusArgument& operator>>(const QDBusArgument& argument, RemoteMatch& match);
QDBusArgument& operator<<(QDBusArgument& argument, const RemoteAction& action);
const QDBusArgument& operator>>(const QDBusArgument& argument, RemoteAction& action);

class KRunnerProvider : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.kde.krunner1")
public:
    static constexpr int possibleMatch = 30;
    static constexpr int exactMatch = 100;

    explicit KRunnerProvider(SearchProvider& provider, QObject* parent = nullptr);
    // Exports the object at SearchProvider::krunnerPath.
    bool registerOn(QDBusConnection bus);

public slots:
    RemoteActions Actions();
    RemoteMatches Match(const QString& query);
    void Run(const QString& matchId, const QString& actionId);

private:
    SearchProvider& provider_;
};

}  // namespace tomery::platform

Q_DECLARE_METATYPE(tomery::platform::RemoteMatch)
Q_DECLARE_METATYPE(tomery::platform::RemoteAction)
