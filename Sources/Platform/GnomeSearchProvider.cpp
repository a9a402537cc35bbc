/*
 * Answers GNOME Shell's D-Bus calls by translating between Qt types and the SearchProvider, which
 * does the searching and activating. The shell first gets identifiers only, then asks for the
 * metas of those it wants to show, and later passes one back to activate it. Nothing is kept
 * between calls.
 */
#include "Platform/GnomeSearchProvider.hpp"

#include "Platform/SearchProvider.hpp"

#include <QDBusMetaType>

#include <filesystem>

namespace tomery::platform {

GnomeSearchProvider::GnomeSearchProvider(SearchProvider& provider, QObject* parent)
    : QObject(parent), provider_(provider) {
    // QtDBus can't marshal the return type of `GetResultMetas` until it is registered.
    qDBusRegisterMetaType<QList<QVariantMap>>();
}

bool GnomeSearchProvider::registerOn(QDBusConnection bus) {
    // The public slots become the D-Bus methods under their own names, so renaming one changes the
    // interface.
    return bus.isConnected() && bus.registerObject(SearchProvider::gnomePath, this, QDBusConnection::ExportAllSlots);
}

QStringList GnomeSearchProvider::GetInitialResultSet(const QStringList& terms) {
    QStringList identifiers;
    for (const auto& found : provider_.find(terms)) identifiers << QString::fromStdString(found.identifier);
    return identifiers;
}

QStringList GnomeSearchProvider::GetSubsearchResultSet(const QStringList&, const QStringList& terms) {
    return GetInitialResultSet(terms);
}

QList<QVariantMap> GnomeSearchProvider::GetResultMetas(const QStringList& identifiers) {
    QList<QVariantMap> metas;
    for (const auto& item : provider_.items(identifiers)) {
        QVariantMap meta;
        meta["id"] = QString::fromStdString(item.identifier);
        meta["name"] = QString::fromStdString(item.title);
        meta["description"] = QString::fromStdString(item.description);
        // With an error code the file test doesn't throw; a thumbnail that is missing or
        // unreadable just leaves "gicon" out.
        std::error_code error;
        if (item.thumbnail && std::filesystem::is_regular_file(*item.thumbnail, error))
            meta["gicon"] = QString::fromStdString(*item.thumbnail);
        metas << meta;
    }
    return metas;
}

void GnomeSearchProvider::ActivateResult(const QString& identifier, const QStringList&, uint) {
    (void)provider_.activate(identifier);
}

void GnomeSearchProvider::LaunchSearch(const QStringList& terms, uint) { provider_.launchSearch(terms); }

}  // namespace tomery::platform
