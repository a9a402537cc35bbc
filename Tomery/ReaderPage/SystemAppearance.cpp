/*
 * Reads the desktop's dark and motion settings through the settings portal on the session bus,
 * keeps the last answers and passes changes on. A change arrives as a portal signal or as a
 * palette event of the application, and both run the one callback given to `onChange`.
 * `SystemAppearance` makes that callback its `refresh`, which asks the source again and signals
 * only when darkness differs from its cached answer. A source given before the shared instance
 * exists waits in `pendingSource` until `shared` takes it.
 */
#include "Tomery/ReaderPage/SystemAppearance.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QEvent>
#include <QGuiApplication>
#include <QPalette>

#include <optional>

namespace tomery::app {

namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString settingsInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearanceNamespace = QStringLiteral("org.freedesktop.appearance");
const QString interfaceNamespace = QStringLiteral("org.gnome.desktop.interface");

// The value a portal setting holds, unwrapped from its variants.
QVariant unwrapped(QVariant value) {
    // A `Read` reply can hold a variant inside a variant. One left wrapped would read as 0 or
    // false in `toUInt` and `toBool`, so every layer is peeled off.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    return value;
}

class PortalSource final : public QObject, public AppearanceSource {
    Q_OBJECT
public:
    PortalSource() {
        auto bus = QDBusConnection::sessionBus();
        if (bus.isConnected()) {
            colorScheme_ = read(appearanceNamespace, QStringLiteral("color-scheme"));
            animations_ = read(interfaceNamespace, QStringLiteral("enable-animations"));
            bus.connect(portalService, portalPath, settingsInterface, QStringLiteral("SettingChanged"), this,
                        SLOT(settingChanged(QString, QString, QDBusVariant)));
        }
        // Without a portal answer darkness comes from the palette, and this filter is how a
        // palette change gets noticed.
        if (QCoreApplication::instance()) QCoreApplication::instance()->installEventFilter(this);
    }

    bool isDark() const override {
        // Once the portal has answered, the palette is ignored: 1 is dark, 0 or 2 is not.
        // Otherwise a window colour of lightness 127 counts as dark and 128 as light.
        if (colorScheme_) return colorScheme_->toUInt() == 1;
        return QGuiApplication::palette().color(QPalette::Window).lightness() < 128;
    }
    bool reducesMotion() const override { return animations_ && !animations_->toBool(); }
    void onChange(std::function<void()> changed) override { changed_ = std::move(changed); }

    bool eventFilter(QObject* watched, QEvent* event) override {
        // A filter on the application object also sees events bound for other objects, so
        // `watched` picks out the application's own. Returning false lets each event go on to its
        // receiver.
        if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange && changed_)
            changed_();
        return false;
    }

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value) {
        if (group == appearanceNamespace && key == QLatin1String("color-scheme"))
            colorScheme_ = unwrapped(value.variant());
        else if (group == interfaceNamespace && key == QLatin1String("enable-animations"))
            animations_ = unwrapped(value.variant());
        else
            return;
        // Reached for the two settings kept here; others return above without running the
        // callback.
        if (changed_) changed_();
    }

private:
    static std::optional<QVariant> read(const QString& group, const QString& key) {
        auto message = QDBusMessage::createMethodCall(portalService, portalPath, settingsInterface, QStringLiteral("Read"));
        message << group << key;
        // Blocks the calling thread for at most 500 ms. An error or timeout gives no value, which
        // selects the fallbacks in `isDark` and `reducesMotion`.
        const QDBusMessage answer = QDBusConnection::sessionBus().call(message, QDBus::Block, 500);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return std::nullopt;
        return unwrapped(answer.arguments().front());
    }

    std::optional<QVariant> colorScheme_;
    std::optional<QVariant> animations_;
    std::function<void()> changed_;
};

std::unique_ptr<AppearanceSource>& pendingSource() {
    static std::unique_ptr<AppearanceSource> source;
    return source;
}

SystemAppearance*& sharedInstance() {
    static SystemAppearance* instance = nullptr;
    return instance;
}

}  // namespace

std::unique_ptr<AppearanceSource> portalAppearanceSource() { return std::make_unique<PortalSource>(); }

SystemAppearance::SystemAppearance(std::unique_ptr<AppearanceSource> source, QObject* parent)
    : QObject(parent), source_(std::move(source)) {
    // Read before the callback is set, so the starting value is not announced as a change.
    isDark_ = source_->isDark();
    source_->onChange([this] { refresh(); });
}

SystemAppearance& SystemAppearance::shared() {
    auto& instance = sharedInstance();
    if (!instance) {
        auto source = pendingSource() ? std::move(pendingSource()) : portalAppearanceSource();
        instance = new SystemAppearance(std::move(source), QCoreApplication::instance());
    }
    return *instance;
}

void SystemAppearance::useSource(std::unique_ptr<AppearanceSource> source) {
    if (auto* instance = sharedInstance()) {
        instance->source_ = std::move(source);
        instance->source_->onChange([instance] { instance->refresh(); });
        instance->refresh();
    } else {
        pendingSource() = std::move(source);
    }
}

void SystemAppearance::refresh() {
    const bool dark = source_->isDark();
    if (dark == isDark_) return;
    // Stored before the signal, so a slot that calls `isDark` already gets the new value.
    isDark_ = dark;
    emit isDarkChanged(dark);
}

}  // namespace tomery::app

#include "SystemAppearance.moc"
