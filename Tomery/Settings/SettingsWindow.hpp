#pragma once
// The settings window: a sidebar of the twelve panes in two groups, with a search that narrows it, and a detail
// column that shows the current pane's form, or a person's or device's page when the shared route asks for one that
// belongs to the current pane. The pane is the preference "settingsPane" (anything but a raw pane name reads as
// Files) and the window follows it, and the route, whoever writes them. Back and Forward walk the panes visited in
// this window; the history and the search start empty with every window. The wheel over a pop-up, slider or
// stepper that doesn't have the focus scrolls the column instead of changing the control. GUI thread only.
#include "Tomery/Common/SettingsContext.hpp"
#include "Tomery/Common/SettingsPane.hpp"

#include "Tomery/Common/SettingsRoute.hpp"

#include "Catalog/Observation/Clock.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <QAction>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPointer>
#include <QScrollArea>
#include <QTreeWidget>

#include <memory>
#include <optional>

namespace tomery::app {

class SettingsWindow : public QMainWindow {
    Q_OBJECT
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;
        platform::PreferenceStore* preferences = nullptr;
        std::shared_ptr<catalog::Executor> workers;  // off-GUI work and the catalog's reads
        // Where settings writes run, one at a time in call order. None: the window's own queue on the workers,
        // which outlives the window until the writes asked for have run.
        std::shared_ptr<catalog::Executor> settingsWrites;
        std::shared_ptr<catalog::Executor> gui;
        std::shared_ptr<catalog::Clock> clock;
        std::function<void()> showRecentlyDeleted = [] {};
        std::function<void()> quit = [] {};
        std::function<void(const catalog::BookFilter&)> showInLibrary = [](const catalog::BookFilter&) {};
        std::shared_ptr<ConnectedDevices> connected;
        std::function<void(Scene)> openWindow = [](Scene) {};
        std::shared_ptr<FilePanel> panel;
        std::optional<sendtokindle::MailAccountsFile> mailAccounts;
        std::shared_ptr<sendtokindle::MailPasswords> mailPasswords;
        std::function<void(const std::string&)> printResult;  // none: standard output
    };

    explicit SettingsWindow(Setup setup, QWidget* parent = nullptr);
    ~SettingsWindow() override;

    SettingsPane pane() const;
    const PaneHistory& history() const { return history_; }
    // The sidebar chose a pane (none: ignored): leaves any page, records the visit, shows the pane.
    void select(std::optional<SettingsPane> pane);
    // Closes the current pane's page when one is shown, else goes back a pane.
    void goBack();
    void goForward();
    void setSearch(const QString& text);

    // The page shown in the detail column, if any.
    std::optional<SettingsPage> shownPage() const;
    // The panes the sidebar lists, by group, in order.
    std::vector<std::pair<SettingsGroup, std::vector<SettingsPane>>> listed() const;

    QWidget* content() const { return content_; }
    QAction* backAction() const { return back_; }
    QAction* forwardAction() const { return forward_; }
    QLineEdit* searchField() const { return search_; }
    QTreeWidget* sidebar() const { return sidebar_; }
    const SettingsContext& context() const { return context_; }

    // The pane's icon: its symbol in white on a rounded square of its colour.
    static QIcon paneIcon(SettingsPane pane);

protected:
    void showEvent(QShowEvent* event) override;

private:
    // Shows the current pane and page; the column is rebuilt at once (`now`) or on a later turn.
    void update(bool now = true);
    void follow() { update(false); }
    void rebuildColumn();
    void rebuildSidebar();
    void setPane(SettingsPane pane);

    Setup setup_;
    std::shared_ptr<catalog::SerialExecutor> writes_;
    SettingsContext context_;
    PaneHistory history_;
    QLineEdit* search_;
    QTreeWidget* sidebar_;
    QScrollArea* detail_;
    QLabel* heading_ = nullptr;
    QPointer<QWidget> content_;
    std::optional<std::pair<SettingsPane, std::optional<SettingsPage>>> shown_;  // what the column is to show
    std::optional<std::pair<SettingsPane, std::optional<SettingsPage>>> built_;  // what it shows
    bool rebuildPending_ = false;
    QAction* back_;
    QAction* forward_;
    QObject* wheelToPane_ = nullptr;
};

}  // namespace tomery::app
