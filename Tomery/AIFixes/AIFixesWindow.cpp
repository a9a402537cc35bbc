/*
 * Shows the observed fixes as a filtered list beside a detail pane for the selected one.
 * Deliveries, filter changes and selection changes store their new value and then call refresh(),
 * which rebuilds list rows, highlighted row and detail from three pieces of state: the fetched
 * fixes, the filter and the selected id. The list model holds just the rows that pass the filter,
 * while the detail looks its fix up among all fetched ones. Clicks come back through the selection
 * model into select(), so refresh() mutes that model while it works.
 */
#include "AIFixesWindow.hpp"

#include "Tomery/BookBrowser/EmptyStateView.hpp"
#include "Tomery/Common/ObservedRows.hpp"
#include "Tomery/Common/TwoLineRowDelegate.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Queries/WindowQueries.hpp"

#include <QAbstractListModel>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QShortcut>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookFix;
using catalog::FixState;

// The filtered fixes as list rows: the title on one line, the status line under it in the state colour.
class FixListModel : public QAbstractListModel {
public:
    static constexpr int idRole = Qt::UserRole + 1;
    // Caption and colour use the delegate's own roles, so the delegate can paint a row without
    // knowing about BookFix.
    static constexpr int statusRole = TwoLineRowDelegate::captionRole;
    static constexpr int colourRole = TwoLineRowDelegate::colourRole;

    using QAbstractListModel::QAbstractListModel;

    // The reset pair must enclose the swap: views drop their indexes at the reset, and with it the
    // current row and selection, which refresh() then restores.
    void setFixes(std::vector<BookFix> fixes) {
        beginResetModel();
        fixes_ = std::move(fixes);
        endResetModel();
    }
    const std::vector<BookFix>& fixes() const { return fixes_; }

    // A valid parent is a row, and rows of a flat list have no children.
    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : static_cast<int>(fixes_.size());
    }
    QVariant data(const QModelIndex& index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const BookFix& fix = fixes_[static_cast<std::size_t>(index.row())];
        switch (role) {
            case Qt::DisplayRole:
            case Qt::AccessibleTextRole: return QString::fromStdString(fix.bookTitle);
            // Stored as a 64-bit integer so that toLongLong() in the window gets the same id back.
            case idRole: return QVariant::fromValue<qint64>(fix.id);
            case statusRole: return fixStatusLine(fix);
            case colourRole: {
                const auto colour = fixStateColour(fix.state);
                // A state without a colour gives an invalid QVariant, not a default QColor.
                return colour ? QVariant(*colour) : QVariant();
            }
            default: return {};
        }
    }

private:
    std::vector<BookFix> fixes_;
};


QString AIFixesWindow::rawValue(Filter filter) {
    switch (filter) {
        case Filter::all: return "All";
        case Filter::review: return "To Review";
        case Filter::leftAlone: return "Left Alone";
    }
    return {};
}

// The match is exact and case-sensitive: "To Review" gives review, "to review" gives none.
std::optional<AIFixesWindow::Filter> AIFixesWindow::filterFrom(const QString& raw) {
    for (const auto filter : allFilters)
        if (rawValue(filter) == raw) return filter;
    return std::nullopt;
}

// Failed fixes are listed with those left alone. Applied, rejected, undone and unchanged ones
// appear under "All" only, so accepting a fix under "To Review" takes its row away once the new
// state is delivered.
bool AIFixesWindow::keeps(Filter filter, FixState state) {
    switch (filter) {
        case Filter::all: return true;
        case Filter::review: return state == FixState::proposed;
        case Filter::leftAlone: return state == FixState::leftAlone || state == FixState::failed;
    }
    return false;
}

AIFixesWindow::AIFixesWindow(Setup setup, QWidget* parent) : QWidget(parent), setup_(std::move(setup)) {
    setObjectName("ai-fixes");
    setWindowTitle("AI Fixes");
    setMinimumSize(720, 440);
    resize(860, 560);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* splitter = new QSplitter(Qt::Horizontal, this);
    layout->addWidget(splitter);

    auto* listColumn = new QWidget(splitter);
    listColumn->setMinimumWidth(240);
    auto* listLayout = new QVBoxLayout(listColumn);
    listLayout->setContentsMargins(8, 8, 0, 8);
    picker_ = new SegmentedPicker(listColumn);
    for (const auto filter : allFilters) picker_->addSegment(rawValue(filter), static_cast<int>(filter));
    picker_->setAccessibleName("Show");
    picker_->setCurrent(static_cast<int>(filter_));
    connect(picker_, &SegmentedPicker::chosen, this, [this](int tag) { setFilter(static_cast<Filter>(tag)); });
    listLayout->addWidget(picker_, 0, Qt::AlignHCenter);
    model_ = new FixListModel(this);
    list_ = new QListView(listColumn);
    list_->setModel(model_);
    list_->setItemDelegate(new TwoLineRowDelegate(list_));
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setUniformItemSizes(true);
    list_->setAccessibleName("AI Fixes");
    listLayout->addWidget(list_);
    connect(list_->selectionModel(), &QItemSelectionModel::currentChanged, this, [this](const QModelIndex& index) {
        // An invalid index means the view lost its current row, not that the user deselected, so
        // the selection is kept.
        if (index.isValid()) select(index.data(FixListModel::idRole).toLongLong());
    });

    detailColumn_ = new QStackedWidget(splitter);
    empty_ = new EmptyStateView(detailColumn_);
    detailColumn_->addWidget(empty_);
    splitter->addWidget(listColumn);
    splitter->addWidget(detailColumn_);
    // Index 1 is the detail column, so extra width goes there. The sizes below add up to the
    // initial width: 300 + 560 = 860.
    splitter->setStretchFactor(1, 1);
    splitter->setSizes({300, 560});

    // Return presses the detail's default button: Accept Changes while a proposed fix is shown.
    for (const auto key : {Qt::Key_Return, Qt::Key_Enter}) {
        // Return and keypad Enter are separate keys in Qt. The handler looks the button up at each
        // press because refresh() replaces details, and it skips a button disabled by a running
        // decision.
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (auto* button = detail_ ? detail_->defaultButton() : nullptr; button && button->isEnabled())
                button->click();
        });
    }

    // Observation starts after all widgets exist, because a delivery runs refresh(), which uses
    // them.
    if (setup_.queries)
        observation_ = observeRows<BookFix>(*setup_.queries, catalog::WindowQueries::fixes(),
                                          [this](std::vector<BookFix> rows) { deliver(std::move(rows)); });
    // Fills the pane with the empty state when nothing has been delivered yet or there are no
    // queries.
    refresh();
}

// Members go in reverse order of declaration, so observation_ is destroyed before the fixes_ that
// deliver() writes to.
AIFixesWindow::~AIFixesWindow() = default;

void AIFixesWindow::deliver(std::vector<BookFix> fixes) {
    fixes_ = std::move(fixes);
    refresh();
}

std::vector<BookFix> AIFixesWindow::shownFixes() const {
    std::vector<BookFix> shown;
    for (const auto& fix : fixes_)
        if (keeps(filter_, fix.state)) shown.push_back(fix);
    return shown;
}

// The picker is set too, so it stays in step when the filter is changed from code.
void AIFixesWindow::setFilter(Filter filter) {
    filter_ = filter;
    picker_->setCurrent(static_cast<int>(filter));
    refresh();
}

// The id is not checked against the fetched fixes: an unknown one is remembered and shows the
// empty state until such a fix is delivered.
void AIFixesWindow::select(std::optional<std::int64_t> id) {
    if (id == selection_) return;
    selection_ = id;
    refresh();
}

void AIFixesWindow::refresh() {
    {
        // Without this, setting the current row below would emit currentChanged and call back into
        // select().
        const QSignalBlocker quiet(list_->selectionModel());
        auto shown = shownFixes();
        // Unchanged rows skip the reset, so a delivery that alters nothing visible leaves the view
        // undisturbed.
        if (shown != model_->fixes()) {
            model_->setFixes(std::move(shown));
            if (WalkTargets::isActive())
                for (int row = 0; row < model_->rowCount(); ++row) {
                    const auto index = model_->index(row);
                    WalkTargets::markCell(list_, index, "fix:" + index.data().toString());
                }
        }
        list_->selectionModel()->clearSelection();
        for (int row = 0; row < model_->rowCount(); ++row) {
            const auto index = model_->index(row);
            if (selection_ && index.data(FixListModel::idRole).toLongLong() == *selection_) {
                list_->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
                break;
            }
        }
    }
    // The view did not hear the muted selection signals, so it is told to repaint the highlight.
    list_->viewport()->update();

    // The detail follows the selected fix among all fetched fixes, not only the shown ones.
    const BookFix* selected = nullptr;
    if (selection_)
        for (const auto& fix : fixes_)
            if (fix.id == *selection_) selected = &fix;
    if (!selected) {
        if (detail_) {
            detailColumn_->removeWidget(detail_);
            // Deletion waits for the event loop, so a handler of the old detail that is still
            // running can finish.
            detail_->deleteLater();
            detail_ = nullptr;
        }
        empty_->setContent({fixes_.empty() ? "No AI Fixes Yet" : "No Selection", "wand.and.stars", {}});
        detailColumn_->setCurrentWidget(empty_);
        return;
    }
    // The same fix keeps its FixDetail, and with it the unticked fields and any problem text.
    // Another id gets a new one that starts clean.
    if (detail_ && detail_->fix().id == selected->id) {
        detail_->setFix(*selected);
    } else {
        if (detail_) {
            detailColumn_->removeWidget(detail_);
            detail_->deleteLater();
        }
        detail_ = new FixDetail(*selected, setup_.detail, detailColumn_);
        detailColumn_->addWidget(detail_);
    }
    detailColumn_->setCurrentWidget(detail_);
}

}  // namespace tomery::app
