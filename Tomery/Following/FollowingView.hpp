#pragma once
// What a library window shows in the Following place: a row for every followed series (what the library holds,
// the volumes found beyond it, when it was last checked and whether that failed), the selected series' detail
// under the list, and "Check Now", which checks every followed series. The selection is the window's scope (the
// Following place holding a series name), written without a visit. While it shows, every found volume is marked
// seen. Reads only through observed queries; writes through the follow store, the release checker and the follow
// commands. GUI thread only.
#include "Tomery/Common/ViewQueries.hpp"
#include "Tomery/Following/FollowingRow.hpp"
#include "Tomery/Following/SeriesFollowing.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;
class QStackedWidget;
class QToolButton;
class QUndoStack;
class QVBoxLayout;

namespace tomery::app {

class BrowseState;
class EmptyStateView;

class FollowingView : public QWidget {
    Q_OBJECT
public:
    struct Environment {
        std::shared_ptr<ViewQueries> queries;  // none without an engine
        std::shared_ptr<catalog::SeriesFollowStore> store;
        std::shared_ptr<libraryfs::ReleaseChecking> checker;
        std::function<QUndoStack*()> undoStack;  // the active library window's; none: no undo step
        std::function<double()> now;             // seconds since 1970; default the system clock
        // Opens a link (only http and https reach it); default the desktop's browser.
        std::function<void(const std::string&)> openLink;
    };

    explicit FollowingView(BrowseState& state, QWidget* parent = nullptr);
    ~FollowingView() override;

    void setEnvironment(Environment environment);

    // "Following" and "1 series" / "N series".
    QString title() const { return QStringLiteral("Following"); }
    QString subtitle() const;
    const std::vector<FollowingRow>& rows() const { return rows_; }
    QToolButton* checkNowButton() const { return checkNow_; }
    bool checkNowEnabled() const;

    // Asks the checker for a check of every followed series; false when one was running. Blocks: call it off the
    // GUI thread.
    static bool checkNow(libraryfs::ReleaseChecking& checker);

signals:
    void titleChanged();

private:
    void load();
    void rebuild();
    void showRows();
    void showSelection();
    void showDetail(const FollowingRow* row);
    void selectFromList();
    void updateCheckNow();
    void runCheck(std::optional<std::string> series);
    SeriesFollowing::Context followContext() const;
    double now() const;

    BrowseState& state_;
    Environment environment_;
    std::vector<catalog::FollowedSeriesSummary> series_;
    std::vector<catalog::SeriesRelease> releases_;
    std::int64_t checking_ = 0;
    std::vector<FollowingRow> rows_;
    std::vector<catalog::ObservationHandle> handles_;
    bool updatingSelection_ = false;

    QToolButton* checkNow_ = nullptr;
    QStackedWidget* pages_ = nullptr;
    EmptyStateView* empty_ = nullptr;
    QListWidget* list_ = nullptr;
    QWidget* detail_ = nullptr;
    QVBoxLayout* detailText_ = nullptr;
    QPushButton* stopFollowing_ = nullptr;
};

}  // namespace tomery::app
