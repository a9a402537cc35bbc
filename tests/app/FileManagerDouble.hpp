#pragma once
// A file manager of the test's own for a private session bus: it records every ShowItems call it receives.
#include <QDBusConnection>
#include <QObject>
#include <QStringList>

#include <vector>

namespace apptest {

class FileManagerDouble : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    std::vector<QStringList> shown;
    // Serves org.freedesktop.FileManager1 on the bus.
    bool registerOn(QDBusConnection bus);

public slots:
    void ShowItems(const QStringList& uris, const QString& startupID);
};

}  // namespace apptest
