#pragma once
// The header above a group of the cover grid: a disclosure chevron, the group's name, its book count and a rule
// along the bottom. Each press toggles the group (a double click toggles twice); a right-click shows the group's
// menu when there is one. It knows nothing of groups: the grid configures it and hands it the two closures.
// GUI thread only.
#include <QMenu>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>

namespace tomery::app {

class GridGroupHeader : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* reuseKey = "gridGroupHeader";

    explicit GridGroupHeader(QWidget* parent = nullptr);

    void configure(const QString& title, std::int64_t count, bool collapsed, std::function<void()> onToggle);
    std::function<std::unique_ptr<QMenu>()> menuProvider = [] { return std::unique_ptr<QMenu>(); };

    // What a click or an accessibility press does: toggles the group.
    void press();

    // "1 book", else the count with the locale's grouping and " books".
    static QString countText(std::int64_t count);

    QString name() const { return name_; }
    QString count() const { return count_; }
    // "chevron.down" or "chevron.right".
    QString chevronSymbol() const { return chevron_; }
    // The menu a right-click shows, kept open until the next one (tests read it).
    QMenu* shownMenu() const { return menu_.get(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;

private:
    QString name_;
    QString count_;
    QString chevron_ = QStringLiteral("chevron.down");
    std::function<void()> onToggle_ = [] {};
    std::unique_ptr<QMenu> menu_;
};

}  // namespace tomery::app
