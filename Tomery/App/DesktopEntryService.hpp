#pragma once
// The app's session-bus service "org.quennet.tomery" at "/org/quennet/tomery": AddFiles(as), Search(s) and
// ContinueActivity(s), each answering the error text for the person (empty when the request was taken).
#include <QDBusConnection>
#include <QObject>
#include <QStringList>

namespace tomery::app {

class SystemEntry;

class DesktopEntryService : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.quennet.tomery")
public:
    static constexpr const char* serviceName = "org.quennet.tomery";
    static constexpr const char* objectPath = "/org/quennet/tomery";
    static constexpr const char* notABook = "Tomery can't show that item.";

    explicit DesktopEntryService(SystemEntry& entry, QObject* parent = nullptr);
    // Exports the object and claims the service name; false when the bus or the name isn't to be had.
    bool registerOn(QDBusConnection bus);

public slots:
    QString AddFiles(const QStringList& locations);
    QString Search(const QString& text);
    QString ContinueActivity(const QString& identifier);

private:
    SystemEntry& entry_;
};

}  // namespace tomery::app
