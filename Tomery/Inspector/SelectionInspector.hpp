#pragma once
// The inspector of two or more selected books: "3 Books Selected", what they share (author, series, publisher,
// published, language: the value, "Mixed" or "—"), their most used tags as chips with counts, and "Edit 3 Books…".
// The shared details are observed through the quiet scheduler, so later changes arrive spaced and held while the
// list scrolls. Editing shows the selection form; it starts only once the shared details of exactly the current
// selection have been read (a request made earlier waits for them), never in Recently Deleted. A read that fails
// leaves the selection unread, so a waiting request never opens the form on another selection's values. Saving
// writes the changed fields to every selected book as one undoable step; a write that fails shows its error in red
// and opens the form again on what the user typed, while the same books are selected. GUI thread only.
#include "InspectorEnvironment.hpp"
#include "SelectionForm.hpp"

#include "Tomery/Common/BrowseState.hpp"

#include "Catalog/Observation/ObservationHandle.hpp"
#include "Catalog/Observation/SharedDetails.hpp"
#include "Catalog/Records/SelectionDraft.hpp"

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>

#include <optional>
#include <set>

class QVBoxLayout;

namespace tomery::app {

class SelectionInspector : public QScrollArea {
    Q_OBJECT
public:
    SelectionInspector(BrowseState& state, InspectorEnvironment environment, QWidget* parent = nullptr);
    ~SelectionInspector() override;

    const catalog::SharedDetails& shared() const { return shared_; }
    // The selection whose shared details were last read.
    const std::optional<std::set<std::int64_t>>& readFor() const { return readFor_; }
    bool isEditing() const { return editing_; }
    const catalog::SelectionDraft& draft() const { return draft_; }

    SelectionForm* form() const { return form_; }
    QLabel* countLabel() const { return count_; }
    QPushButton* editButton() const { return editButton_; }
    QLabel* errorLabel() const { return error_; }
    // The value shown in a row of the details grid ("Authors", …).
    QString value(const QString& row) const;
    QStringList chipTexts() const;

    void requestEdit();
    void save();
    void cancel() { endEditing(std::nullopt); }

signals:
    // Shared details arrived.
    void sharedChanged();

private:
    void load();
    void took(const catalog::SharedDetails& shared, const std::set<std::int64_t>& selection);
    void selectionChanged();
    void endEditing(std::optional<catalog::DetailsEdit> apply);
    void startEditing(catalog::SelectionDraft draft);
    void refresh();
    QWidget* makeSummary();
    std::vector<std::int64_t> bookIDs() const;

    BrowseState& state_;
    InspectorEnvironment environment_;
    catalog::SharedDetails shared_;
    std::optional<std::set<std::int64_t>> readFor_;
    catalog::SelectionDraft draft_;
    bool editing_ = false;

    QWidget* content_ = nullptr;
    QVBoxLayout* column_ = nullptr;
    QLabel* error_ = nullptr;
    QWidget* block_ = nullptr;
    QPointer<SelectionForm> form_;
    QPointer<QLabel> count_;
    QPointer<QPushButton> editButton_;
    std::vector<std::pair<QString, QPointer<QLabel>>> values_;
    QStringList chips_;
    catalog::ObservationHandle handle_;
};

}  // namespace tomery::app
