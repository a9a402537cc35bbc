#pragma once
// A book's summary in the inspector: the excerpt with "Show All" while there is one and it is collapsed, otherwise
// the whole text; selectable plain text in the secondary style. Starts collapsed unless told otherwise. GUI thread only.
#include <QWidget>

#include <optional>
#include <string>

class QLabel;

namespace tomery::app {

class ShowAllButton;

class BookSummary : public QWidget {
    Q_OBJECT
public:
    BookSummary(std::string full, std::optional<std::string> excerpt, bool showsAll = false, QWidget* parent = nullptr);

    QLabel* text() const { return text_; }
    ShowAllButton* showAllButton() const { return button_; }

private:
    void refresh(bool showsAll);

    std::string full_;
    std::optional<std::string> excerpt_;
    QLabel* text_ = nullptr;
    ShowAllButton* button_ = nullptr;
};

}  // namespace tomery::app
