#pragma once
// What a library window shows before it has a library: "Bring in your books", how Tomery treats the books it gets,
// and the two ways to bring them in, "Import Calibre Library…" (the default button) and "Add Books…". GUI thread
// only.
#include <QWidget>

#include <functional>

class QPushButton;

namespace tomery::app {

class EmptyLibraryView : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* title = "Bring in your books";
    static constexpr const char* description =
        "Tomery copies your books into its own folder and leaves the originals as they are. You can also drop books "
        "on this window.";

    EmptyLibraryView(std::function<void()> importCalibre, std::function<void()> addBooks, QWidget* parent = nullptr);

    QPushButton* importCalibreButton() const { return importCalibre_; }
    QPushButton* addBooksButton() const { return addBooks_; }

private:
    QPushButton* importCalibre_ = nullptr;
    QPushButton* addBooks_ = nullptr;
};

}  // namespace tomery::app
