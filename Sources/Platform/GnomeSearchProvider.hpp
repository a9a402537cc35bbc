#pragma once
// GNOME Shell's search provider interface (org.gnome.Shell.SearchProvider2) over a SearchProvider: result sets by
// the words typed (a narrower search is simply searched again), metas "id", "name", "description" and the cover
// thumbnail as "gicon", ActivateResult and LaunchSearch.
#include <QDBusConnection>
#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

namespace tomery::platform {

class SearchProvider;

class GnomeSearchProvider : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.gnome.Shell.SearchProvider2")
public:
    explicit GnomeSearchProvider(SearchProvider& provider, QObject* parent = nullptr);
    // Exports the object at SearchProvider::gnomePath.
    bool registerOn(QDBusConnection bus);

public slots:
    QStringList GetInitialResultSet(const QStringList& terms);
    QStringList GetSubsearchResultSet(const QStringList& previousResults, const QStringList& terms);
    QList<QVariantMap> GetResultMetas(const QStringList& identifiers);
    void ActivateResult(const QString& identifier, const QStringList& terms, uint timestamp);
    void LaunchSearch(const QStringList& terms, uint timestamp);

private:
    SearchProvider& provider_;
};

}  // namespace tomery::platform
