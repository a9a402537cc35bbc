/*
 * Drives the add panel from within the event loop: a timer queued beforehand finds the modal
 * dialog, types names and accepts, and the chosen paths come back through a callback. If no file
 * dialog is modal by then, nothing is typed and the wait for the callback fails.
 */
#include "AppTestSupport.hpp"

#include "Tomery/Common/FilePanel.hpp"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <fstream>

namespace {

using tomery::app::DialogFilePanel;
using tomery::app::FilePanel;

class FilePanelTest : public apptest::AppTest {
protected:
    // Types `names` into the open panel's file name field and presses its accept button.
    static void acceptTyped(const QString& directory, const QString& names) {
        // The lambda copies its arguments, because acceptTyped has returned by the time the timer
        // fires.
        QTimer::singleShot(0, [=] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            if (!dialog) return;
            dialog->setDirectory(directory);
            dialog->findChild<QLineEdit*>("fileNameEdit")->setText(names);
            dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Open)->click();
        });
    }
};

TEST_F(FilePanelTest, TheAddPanelTakesFilesAndFoldersTogether) {
    std::filesystem::create_directories(folder / "books" / "Shelf");
    std::ofstream(folder / "books" / "Emma.epub") << "x";
    QWidget parent;
    parent.show();
    DialogFilePanel panel;
    std::optional<std::vector<std::filesystem::path>> chosen;
    acceptTyped(QString::fromStdString((folder / "books").string()), "\"Emma.epub\" \"Shelf\"");
    panel.chooseItems(&parent, {"Add Books", "Add", ""}, [&](auto items) { chosen = items; });
    ASSERT_TRUE(apptest::waitUntil([&] { return chosen.has_value(); }));
    // Sorted first, so the comparison doesn't depend on the order in which the panel reports the
    // items.
    std::ranges::sort(*chosen);
    EXPECT_EQ(*chosen, (std::vector{folder / "books" / "Emma.epub", folder / "books" / "Shelf"}));
}

}  // namespace
