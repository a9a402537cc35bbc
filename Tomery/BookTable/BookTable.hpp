#pragma once
// The ledger presentation of a book list. Built once (the table view with its ten columns, the coordinator); every
// pass hands the coordinator the series style, the hidden columns ("ledgerColumns"), the extras source (only while
// an extra column is shown) and the date style ("dateStyle"), and submits the latest rows, selection and place to
// the list driver together with the sort in force. Column widths and order are kept under "LedgerColumns".
// The user's selection comes back through `selectionChanged`, header clicks through `sortRequested`. GUI thread only.
#include "BookTableCoordinator.hpp"

#include <QWidget>

namespace tomery::app {

class BookTable : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* headerStateKey = "LedgerColumns";

    struct Inputs : BookListInputs {
        catalog::BookFilter::Sort sort = catalog::BookFilter::Sort::title;  // shown as the sort indicator
        catalog::SeriesStyle seriesStyle = catalog::SeriesStyle::book;     // the library's setting
    };

    struct Environment {
        std::shared_ptr<BookCommands> commands;
        std::shared_ptr<SeriesMenus> seriesMenus;
        std::optional<BookTableCoordinator::ExtrasSource> extras;  // none without an engine
    };

    explicit BookTable(platform::PreferenceStore& preferences, QWidget* parent = nullptr);

    void setEnvironment(Environment environment);
    void setInputs(Inputs inputs);
    const Inputs& inputs() const { return inputs_; }

    BookTableView* tableView() const { return view_; }
    BookTableCoordinator& coordinator() { return *coordinator_; }

signals:
    void selectionChanged(const std::set<std::int64_t>& selection);
    void sortRequested(catalog::BookFilter::Sort sort);

private:
    void updatePass();
    void saveHeaderState();

    platform::PreferenceStore& preferences_;
    BookTableCoordinator* coordinator_ = nullptr;
    BookTableView* view_ = nullptr;
    Environment environment_;
    Inputs inputs_;
};

}  // namespace tomery::app
