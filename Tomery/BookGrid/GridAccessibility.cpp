/*
 * Gives assistive tools a role for the grid's widgets: a header is a button whose press action
 * runs the header's own press(), and a book is a cell. Qt calls gridInterface for an object once
 * installGridAccessibility has registered it.
 */
#include "GridAccessibility.hpp"

#include "BookCellView.hpp"
#include "GridGroupHeader.hpp"

#include <QAccessible>
#include <QAccessibleWidget>

namespace tomery::app {

namespace {

class HeaderAccessible final : public QAccessibleWidget {
public:
    explicit HeaderAccessible(GridGroupHeader* header) : QAccessibleWidget(header, QAccessible::Button) {}
    QStringList actionNames() const override { return {pressAction()}; }
    void doAction(const QString& action) override {
        if (action == pressAction()) static_cast<GridGroupHeader*>(widget())->press();
    }
};

QAccessibleInterface* gridInterface(const QString&, QObject* object) {
    if (auto* header = qobject_cast<GridGroupHeader*>(object)) return new HeaderAccessible(header);
    if (auto* cell = qobject_cast<BookCellView*>(object)) return new QAccessibleWidget(cell, QAccessible::Cell);
    // Null leaves other objects to the remaining factories.
    return nullptr;
}

}  // namespace

void installGridAccessibility() {
    // The static initialiser registers the factory once, however often this is called.
    static const bool installed = [] {
        QAccessible::installFactory(gridInterface);
        return true;
    }();
    (void)installed;
}

}  // namespace tomery::app
