#pragma once
// The form that edits one book's details in place in the inspector. Every keystroke goes into the host's draft; the
// form writes nothing itself. Return in any field (the summary's too) calls `save`, Esc anywhere calls `cancel`, as
// do the header's "Done" and "Cancel". Tab follows the layout: Title, Authors, Sort as, Series, Number, Publisher,
// Published, Language, ISBN, Tags, Summary. Once shown, the title field has the focus. A summary too long to edit
// shows a notice instead of its field. The "Sort as" placeholder follows the authors as they are typed. GUI thread
// only.
#include "Catalog/Records/BookDraft.hpp"

#include "EditingForm.hpp"

#include <QWidget>

#include <functional>

class QLabel;
class QLineEdit;
class QPlainTextEdit;

namespace tomery::app {

class EditingHeader;

class BookDetailsForm : public EditingForm {
    Q_OBJECT
public:
    enum class Field { title, authors, sortName, series, number, publisher, published, language, isbn, tags, summary };

    // `draft` must outlive the form.
    BookDetailsForm(catalog::BookDraft& draft, std::function<void()> save, std::function<void()> cancel,
                    QWidget* parent = nullptr);

    // The line field of a case (none for the summary).
    QLineEdit* field(Field field) const;
    QPlainTextEdit* summaryField() const { return summary_; }
    // The too-long notice; none while the summary is editable.
    QLabel* summaryNotice() const { return notice_; }
    EditingHeader* header() const { return header_; }

    // "Too long to edit here (30 KB). Ask your assistant to change it."
    static QString tooLongNotice(std::int64_t bytes);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QLineEdit* addLine(Field field, std::string catalog::BookDraft::*member, const QString& label,
                       const QString& placeholder);
    void fitSummary();

    catalog::BookDraft& draft_;
    EditingHeader* header_ = nullptr;
    std::vector<std::pair<Field, QLineEdit*>> fields_;
    QPlainTextEdit* summary_ = nullptr;
    QLabel* notice_ = nullptr;
};

}  // namespace tomery::app
