#pragma once
// The window-modal sheet that creates a smart collection from a search, edits one or renames one: its name, its
// search (monospaced) and a live count of the books the search finds, kept current while the sheet is open through
// the window's observed queries and their quiet scheduler. "Save" is enabled once name and search hold more than
// spaces and tabs. A refused save shows the store's message in red and keeps the sheet open with the fields as
// typed; a successful one goes on the window's undo stack ("New Collection", "Edit Collection"), a new collection
// also moving the window to it with an empty search field. "Cancel" writes nothing. GUI thread only.
#include "CollectionSteps.hpp"

#include "Tomery/Common/CollectionSheet.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QUndoStack;

namespace tomery::app {

class BrowseState;
class ViewQueries;

class CollectionSheetView : public QDialog {
    Q_OBJECT
public:
    enum class Field { name, query };

    struct Setup {
        // None (no engine): "Save" does nothing and nothing is counted.
        std::shared_ptr<CollectionSteps> steps;
        std::shared_ptr<ViewQueries> queries;
        std::function<QUndoStack*()> undoStack;  // none, or answering none: saved without undo
    };

    static constexpr const char* placeholderQuery = "author:Conrad unread format:epub";

    CollectionSheetView(CollectionSheet sheet, BrowseState& state, Setup setup, QWidget* parent = nullptr);
    ~CollectionSheetView() override;

    // The count line for what was counted (the trimmed search the count last switched to), the number found and
    // the search as typed.
    static QString countLine(const std::optional<std::string>& counted, std::int64_t matches, const std::string& query);

    const CollectionSheet& sheet() const { return sheet_; }
    const std::optional<std::string>& counted() const { return counted_; }
    std::int64_t matches() const { return matches_; }
    const std::optional<std::string>& problem() const { return problem_; }

    QLabel* titleLabel() const { return title_; }
    QLineEdit* nameField() const { return name_; }
    QLineEdit* queryField() const { return query_; }
    QLabel* countLabel() const { return count_; }
    QLabel* problemLabel() const { return problemLabel_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }

    void save();

signals:
    // The count line changed.
    void countChanged();
    // A save failed and its message shows.
    void problemShown();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void recount();
    void updateCount();
    void updateSave();
    void fail(const std::string& description);

    CollectionSheet sheet_;
    QPointer<BrowseState> state_;
    Setup setup_;
    std::optional<std::string> problem_;
    std::optional<std::string> counted_;
    std::int64_t matches_ = 0;
    std::uint64_t countRun_ = 0;
    catalog::ObservationHandle matchesHandle_;
    bool focused_ = false;
    bool saving_ = false;

    QLabel* title_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* query_ = nullptr;
    QLabel* count_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QPushButton* save_ = nullptr;
};

}  // namespace tomery::app
