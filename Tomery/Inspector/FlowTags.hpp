#pragma once
// A book's tags as chips that wrap like words, the first 12 until "Show All" (13 tags or more); a click on a chip
// hands its tag to `onSelect`. Starts collapsed unless told otherwise. GUI thread only.
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

class QPushButton;

namespace tomery::app {

class Flow;
class ShowAllButton;

class FlowTags : public QWidget {
    Q_OBJECT
public:
    static constexpr std::size_t collapsedCount = 12;

    FlowTags(std::vector<std::string> tags, std::function<void(const std::string&)> onSelect, bool showsAll = false,
             QWidget* parent = nullptr);

    // The chips shown, in order.
    std::vector<QPushButton*> chips() const;
    ShowAllButton* showAllButton() const { return button_; }

private:
    void refresh(bool showsAll);

    std::vector<std::string> tags_;
    std::function<void(const std::string&)> onSelect_;
    QWidget* chipArea_ = nullptr;
    Flow* flow_ = nullptr;
    ShowAllButton* button_ = nullptr;
};

// A capsule-shaped caption chip on a faint fill; a button when `clickable`. Its look comes from chipStyleSheet(),
// set once on the widget holding the chips (a sheet per chip costs a style each).
QString chipStyleSheet();
QPushButton* makeChip(const QString& text, QWidget* parent, bool clickable = true);

}  // namespace tomery::app
