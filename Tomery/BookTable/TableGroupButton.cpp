/*
 * Gives a group header row a button that assistive technologies can find and press. The first
 * button built registers a factory with Qt, which from then on wraps a TableGroupButton in an
 * accessible interface whose press action runs onPress.
 */
#include "TableGroupButton.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

namespace tomery::app {

namespace {

class TableGroupAccessible final : public QAccessibleWidget {
public:
    explicit TableGroupAccessible(TableGroupButton* button) : QAccessibleWidget(button, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action != pressAction()) return;
        // Copied before the call, so the callable outlives a press that destroys its button.
        const auto press = static_cast<TableGroupButton*>(widget())->onPress;
        if (press) press();
    }
};

QAccessibleInterface* tableGroupInterface(const QString&, QObject* object) {
    if (auto* button = qobject_cast<TableGroupButton*>(object)) return new TableGroupAccessible(button);
    return nullptr;
}

// Whether assistive technologies asked for the accessibility tree, as the system announces it.
struct ActivationWatch final : QAccessible::ActivationObserver {
    bool active = false;
    ActivationWatch() { QAccessible::installActivationObserver(this); }
    void accessibilityActiveChanged(bool on) override { active = on; }
};

ActivationWatch& activation() {
    static ActivationWatch watch;
    return watch;
}

// Registers the observer during static initialization, so an activation announced before the first
// wanted() call is still recorded.
const bool watching = (activation(), true);

}  // namespace

bool TableGroupButton::wanted() { return QAccessible::isActive() || activation().active; }

TableGroupButton::TableGroupButton(const QString& name, QWidget* parent) : QWidget(parent) {
    // The static local installs the factory once, however many buttons are made.
    static const bool installed = [] {
        QAccessible::installFactory(tableGroupInterface);
        return true;
    }();
    (void)installed;
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setFocusPolicy(Qt::NoFocus);
    setAccessibleName(name);
}

}  // namespace tomery::app
