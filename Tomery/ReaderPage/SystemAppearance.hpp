#pragma once
// Whether the desktop shows a dark appearance and asks for less motion. `AppearanceSource` answers both: the
// desktop portal's "org.freedesktop.appearance" "color-scheme" (1 = prefer dark) over D-Bus, else the lightness of
// the application's palette; reduce motion is the portal's "org.gnome.desktop.interface" "enable-animations" turned
// off (no portal: motion is not reduced). `SystemAppearance::shared()` is the process's one instance, made on first
// use with the portal source unless a test gave another first. GUI thread only.
#include <QObject>

#include <functional>
#include <memory>

namespace tomery::app {

class AppearanceSource {
public:
    virtual ~AppearanceSource() = default;
    virtual bool isDark() const = 0;
    virtual bool reducesMotion() const = 0;
    // Called whenever either answer may have changed.
    virtual void onChange(std::function<void()> changed) = 0;
};

// The desktop portal, else the palette.
std::unique_ptr<AppearanceSource> portalAppearanceSource();

class SystemAppearance : public QObject {
    Q_OBJECT
public:
    explicit SystemAppearance(std::unique_ptr<AppearanceSource> source, QObject* parent = nullptr);

    static SystemAppearance& shared();
    // The source of the shared instance; only before its first use (later calls replace the source of it).
    static void useSource(std::unique_ptr<AppearanceSource> source);

    bool isDark() const { return isDark_; }
    // Asked of the source each time.
    bool reducesMotion() const { return source_->reducesMotion(); }

signals:
    void isDarkChanged(bool isDark);

private:
    void refresh();

    std::unique_ptr<AppearanceSource> source_;
    bool isDark_ = false;
};

}  // namespace tomery::app
