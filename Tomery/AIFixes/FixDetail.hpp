#pragma once
// One AI fix, field by field: the book's details before (struck through, red) and the proposal (green), with the
// AI's certainty, the certainty it needed, its reasoning and note, and the decisions its state allows: Turn Down
// and Accept Changes (with fields unticked) while proposed, Undo This Fix once applied, Apply Anyway when left
// alone. Decisions run on the fixer off the GUI thread; the fix's buttons are disabled until the decision ends, a
// failure shows its message in red and a success clears it. The new state arrives as a new fix through the
// window's observed list (setFix). Every outside text is shown as plain text. GUI thread only.
#include "Catalog/Records/BookField.hpp"
#include "Catalog/Records/BookFix.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "LibraryFS/Engine/Engine.hpp"

#include <QCheckBox>
#include <QColor>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QVBoxLayout;

namespace tomery::app {

// "To review · 87% certain", "Applied · 87% certain", "Turned down", …
QString fixStatusLine(const catalog::BookFix& fix);
// Green for applied and unchanged, orange for left alone, red for failed; none (the secondary colour) otherwise.
std::optional<QColor> fixStateColour(catalog::FixState state);

class FixDetail : public QScrollArea {
    Q_OBJECT
public:
    struct Setup {
        const libraryfs::Engine* engine = nullptr;   // none: the buttons do nothing
        std::shared_ptr<catalog::Executor> workers;  // where decisions run
        std::shared_ptr<catalog::Executor> gui;      // where their outcome comes back
    };

    FixDetail(catalog::BookFix fix, Setup setup, QWidget* parent = nullptr);
    ~FixDetail() override;

    // The same fix redelivered (its state may have changed); unticked fields and the problem stay.
    void setFix(catalog::BookFix fix);
    const catalog::BookFix& fix() const { return fix_; }

    // The fields whose old and new texts differ, in field order.
    const std::vector<catalog::BookField>& changedFields() const { return changed_; }
    const std::set<catalog::BookField>& turnedDown() const { return turnedDown_; }
    const std::optional<QString>& problem() const { return problem_; }
    bool deciding() const { return deciding_; }

    QLabel* statusLabel() const { return status_; }
    QLabel* thresholdLabel() const { return threshold_; }
    QLabel* problemLabel() const { return problemLabel_; }
    // The checkbox of a changed field while the fix is proposed.
    QCheckBox* checkbox(catalog::BookField field) const;
    // The old (struck through) and new texts of a changed field; the old one is none when it is empty.
    QLabel* oldText(catalog::BookField field) const;
    QLabel* newText(catalog::BookField field) const;
    // The decision buttons now shown, left to right.
    std::vector<QPushButton*> buttons() const;
    // The button Return presses: Accept Changes while proposed.
    QPushButton* defaultButton() const;

    void turnDown();
    void accept();
    void undo();
    void applyAnyway();

private:
    struct Row {
        QCheckBox* checkbox = nullptr;
        QLabel* oldText = nullptr;
        QLabel* newText = nullptr;
    };
    using Decision = std::function<std::expected<void, std::string>(libraryfs::MetadataFixer&)>;
    void build();
    void decide(Decision decision);
    void showProblem();

    catalog::BookFix fix_;
    Setup setup_;
    std::vector<catalog::BookField> changed_;
    std::set<catalog::BookField> turnedDown_;
    std::optional<QString> problem_;
    bool deciding_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    QWidget* content_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* threshold_ = nullptr;
    QLabel* problemLabel_ = nullptr;
    std::map<catalog::BookField, Row> rows_;
    std::vector<QPushButton*> buttons_;
    QPushButton* default_ = nullptr;
};

}  // namespace tomery::app
