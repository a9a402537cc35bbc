#pragma once
// The form that edits several books at once in the selection inspector. Five detail fields ("Mixed" as the
// placeholder where the books disagree), the tags of the selection as chips that can be struck from all books, the
// tags typed into "Add a tag to all" as chips that can be dropped again. Every change goes into the host's draft; the
// form writes nothing. Return in a detail field, or in a blank "Add a tag to all", calls `save`; Return with a tag
// typed adds it; Esc anywhere calls `cancel`. Once shown, Authors has the focus. GUI thread only.
#include "Catalog/Records/SelectionDraft.hpp"

#include "EditingForm.hpp"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPushButton;

namespace tomery::app {

class EditingHeader;
class Flow;

class SelectionForm : public EditingForm {
    Q_OBJECT
public:
    enum class Field { authors, series, publisher, published, language, newTag };

    // `draft` must outlive the form; `count` is the number of selected entries.
    SelectionForm(catalog::SelectionDraft& draft, std::int64_t count, std::function<void()> save,
                  std::function<void()> cancel, QWidget* parent = nullptr);

    QLineEdit* field(Field field) const;
    EditingHeader* header() const { return header_; }
    QLabel* note() const { return note_; }
    // The chip texts in order ("Fantasy · 3 of 12", "+ Space").
    QStringList chipTexts() const;
    // The button of a chip: "Remove Fantasy from all", "Keep Fantasy", "Don’t add Space".
    QPushButton* chipButton(const QString& accessibleName) const;
    // "and 7 more"; none when every tag has a chip.
    QLabel* moreLabel() const { return more_; }

    // Return in "Add a tag to all".
    void submitNewTag();

private:
    void rebuildChips();

    catalog::SelectionDraft& draft_;
    std::int64_t count_;
    EditingHeader* header_ = nullptr;
    QLabel* note_ = nullptr;
    std::vector<std::pair<Field, QLineEdit*>> fields_;
    QWidget* chipArea_ = nullptr;
    Flow* chips_ = nullptr;
    QLabel* more_ = nullptr;
};

}  // namespace tomery::app
