/*
 * Passes session-bus calls on to SystemEntry and returns its error text, turning
 * ContinueActivity's yes or no into such a text.
 */
#include "DesktopEntryService.hpp"

#include "SystemEntry.hpp"

namespace tomery::app {

DesktopEntryService::DesktopEntryService(SystemEntry& entry, QObject* parent) : QObject(parent), entry_(entry) {}

bool DesktopEntryService::registerOn(QDBusConnection bus) {
    if (!bus.isConnected()) return false;
    // The object is exported before the name is claimed, so whoever sees the name finds the
    // object. Slot names become the bus method names.
    if (!bus.registerObject(objectPath, this, QDBusConnection::ExportAllSlots)) return false;
    return bus.registerService(serviceName);
}

QString DesktopEntryService::AddFiles(const QStringList& locations) { return entry_.addFiles(locations); }

QString DesktopEntryService::Search(const QString& text) { return entry_.search(text); }

QString DesktopEntryService::ContinueActivity(const QString& identifier) {
    return entry_.continueActivity(identifier) ? QString() : QString::fromUtf8(notABook);
}

}  // namespace tomery::app
