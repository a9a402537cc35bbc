/*
 * Puts the recording object on the given bus, then appends the URI list of each ShowItems call to
 * shown.
 */
#include "FileManagerDouble.hpp"

namespace apptest {

bool FileManagerDouble::registerOn(QDBusConnection bus) {
    return bus.registerObject("/org/freedesktop/FileManager1", this, QDBusConnection::ExportAllSlots) &&
           bus.registerService("org.freedesktop.FileManager1");
}

void FileManagerDouble::ShowItems(const QStringList& uris, const QString&) { shown.push_back(uris); }

}  // namespace apptest
