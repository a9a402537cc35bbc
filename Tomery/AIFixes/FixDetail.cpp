/*
 * Renders one fix as a scrollable column and runs the user's decision on it. build() recreates the
 * whole content from the current fix whenever a different version arrives, while the unticked
 * fields, the last problem and the running flag live outside the content and survive. Each button
 * makes a small closure over the fix id and passes it to decide(), which runs it on the workers
 * and posts the outcome back to the GUI executor. A shared alive flag lets that outcome be dropped
 * when the widget has gone.
 */
#include "FixDetail.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Import/MetadataFixer.hpp"

#include <QFont>
#include <QHBoxLayout>
#include <QScrollBar>
#include <QVBoxLayout>

namespace tomery::app {

using catalog::BookField;
using catalog::FixState;

// Turned down, undone and failed fixes leave the certainty out; the other states append it.
QString fixStatusLine(const catalog::BookFix& fix) {
    const QString certain = " · " + QString::number(fix.confidence) + "% certain";
    switch (fix.state) {
        case FixState::proposed: return "To review" + certain;
        case FixState::applied: return "Applied" + certain;
        case FixState::leftAlone: return "Left alone" + certain;
        case FixState::rejected: return "Turned down";
        case FixState::undone: return "Undone";
        case FixState::failed: return "Failed";
        case FixState::unchanged: return "Already right" + certain;
    }
    return {};
}

// No value makes colour() below fall back to the palette's placeholder text colour.
std::optional<QColor> fixStateColour(FixState state) {
    switch (state) {
        case FixState::applied:
        case FixState::unchanged: return QColor(0x2e, 0x9d, 0x3a);
        case FixState::leftAlone: return QColor(0xe6, 0x7e, 0x22);
        case FixState::failed: return QColor(0xd7, 0x30, 0x27);
        case FixState::proposed:
        case FixState::rejected:
        case FixState::undone: break;
    }
    return std::nullopt;
}

namespace {

QLabel* textLabel(const QString& text, QWidget* parent) {
    auto* label = new QLabel(parent);
    // The format is set explicitly because a QLabel otherwise guesses: a title such as
    // "<b>Dune</b>" must appear with its tags, not in bold.
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

void colour(QLabel* label, const std::optional<QColor>& colour) {
    QPalette palette = label->palette();
    // WindowText is the palette role a QLabel draws its text with.
    palette.setColor(QPalette::WindowText, colour ? *colour : label->palette().color(QPalette::PlaceholderText));
    label->setPalette(palette);
}

const QColor red(0xd7, 0x30, 0x27);
const QColor green(0x2e, 0x9d, 0x3a);

}  // namespace

FixDetail::FixDetail(catalog::BookFix fix, Setup setup, QWidget* parent)
    : QScrollArea(parent), fix_(std::move(fix)), setup_(std::move(setup)) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    // A bar that is always there keeps the text width constant, so wrapped lines don't reflow when
    // the content grows past the view.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    build();
}

// Outcomes still queued hold their own copy of this shared flag and check it before touching the
// widget.
FixDetail::~FixDetail() { *alive_ = false; }

// An equal fix keeps the present widgets. The caller passes a newer version of the same fix: the
// unticked fields are not reset here, so another fix would inherit them.
void FixDetail::setFix(catalog::BookFix fix) {
    if (fix == fix_) return;
    fix_ = std::move(fix);
    build();
}

// The lookups are emptied first because the labels, checkboxes and buttons they point to are
// deleted when setWidget() replaces the content at the end.
void FixDetail::build() {
    const auto previous = fix_.previous();
    const auto proposed = fix_.proposed();
    changed_.clear();
    rows_.clear();
    buttons_.clear();
    default_ = nullptr;
    threshold_ = nullptr;

    content_ = new QWidget;
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);

    auto* title = textLabel(QString::fromStdString(fix_.bookTitle), content_);
    QFont heading = title->font();
    heading.setPointSizeF(heading.pointSizeF() * 1.25);
    heading.setWeight(QFont::DemiBold);
    title->setFont(heading);
    column->addWidget(title);

    status_ = textLabel(fixStatusLine(fix_), content_);
    colour(status_, fixStateColour(fix_.state));
    column->addWidget(status_);

    if (fix_.state == FixState::leftAlone) {
        // With a confidence of 70 and a threshold of 85, the status line reads "Left alone · 70%
        // certain" and this one "Needs 85% certainty to apply on its own."
        threshold_ = textLabel("Needs " + QString::number(fix_.threshold) + "% certainty to apply on its own.", content_);
        column->addWidget(threshold_);
    }
    if (!fix_.reasoning.empty()) column->addWidget(textLabel(QString::fromStdString(fix_.reasoning), content_));
    if (fix_.note) {
        auto* note = textLabel("ⓘ " + QString::fromStdString(*fix_.note), content_);
        colour(note, std::nullopt);
        column->addWidget(note);
    }

    const bool proposedState = fix_.state == FixState::proposed;
    for (const auto field : catalog::allBookFields) {
        // A missing side counts as empty text, so a fix without previous details shows each
        // non-empty proposed field as an addition.
        const QString before = previous ? QString::fromStdString(catalog::text(*previous, field)) : QString();
        const QString after = proposed ? QString::fromStdString(catalog::text(*proposed, field)) : QString();
        if (before == after) continue;
        changed_.push_back(field);
        Row row;
        auto* line = new QHBoxLayout;
        line->setSpacing(10);
        line->setAlignment(Qt::AlignTop);
        if (proposedState) {
            row.checkbox = new QCheckBox(content_);
            row.checkbox->setAccessibleName(QString::fromUtf8(catalog::label(field).data(), catalog::label(field).size()));
            // The tick is restored before the signal is connected, so rebuilding does not run the
            // handler that edits turnedDown_.
            row.checkbox->setChecked(!turnedDown_.contains(field));
            connect(row.checkbox, &QCheckBox::toggled, this, [this, field](bool ticked) {
                if (ticked) turnedDown_.erase(field);
                else turnedDown_.insert(field);
            });
            line->addWidget(row.checkbox, 0, Qt::AlignTop);
        }
        auto* label = textLabel(QString::fromUtf8(catalog::label(field).data(), catalog::label(field).size()), content_);
        label->setFixedWidth(80);
        colour(label, std::nullopt);
        line->addWidget(label, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(2);
        // An added field has only the green line; a cleared one has its old text struck out above
        // "(empty)".
        if (!before.isEmpty()) {
            row.oldText = textLabel(before, content_);
            QFont struck = row.oldText->font();
            struck.setStrikeOut(true);
            row.oldText->setFont(struck);
            colour(row.oldText, red);
            texts->addWidget(row.oldText);
        }
        row.newText = textLabel(after.isEmpty() ? "(empty)" : after, content_);
        colour(row.newText, green);
        texts->addWidget(row.newText);
        line->addLayout(texts, 1);
        column->addLayout(line);
        rows_[field] = row;
    }

    problemLabel_ = textLabel({}, content_);
    colour(problemLabel_, red);
    column->addWidget(problemLabel_);
    // problem_ outlives the label, so a message from before the rebuild is shown again.
    showProblem();

    auto* actions = new QHBoxLayout;
    actions->addStretch(1);
    const auto add = [&](const QString& title, void (FixDetail::*act)()) {
        auto* button = new QPushButton(title, content_);
        button->setAutoDefault(false);
        WalkTargets::label(button, title);
        connect(button, &QPushButton::clicked, this, act);
        actions->addWidget(button);
        buttons_.push_back(button);
        return button;
    };
    switch (fix_.state) {
        case FixState::proposed:
            add("Turn Down", &FixDetail::turnDown);
            // default_ is what the window's Return shortcut presses through defaultButton(); it
            // stays null in the other states.
            default_ = add("Accept Changes", &FixDetail::accept);
            default_->setDefault(true);
            break;
        case FixState::applied: add("Undo This Fix", &FixDetail::undo); break;
        case FixState::leftAlone:
            // Without a differing field there is nothing to apply, so no button is offered.
            if (!changed_.empty()) add("Apply Anyway", &FixDetail::applyAnyway);
            break;
        case FixState::rejected:
        case FixState::undone:
        case FixState::failed:
        case FixState::unchanged: break;
    }
    // A fix redelivered during a decision rebuilds the buttons, and they must start disabled too.
    for (auto* button : buttons_) button->setEnabled(!deciding_);
    column->addLayout(actions);
    column->addStretch(1);

    // Read before the content is replaced and put back afterwards, so a redelivery does not throw
    // the reader to the top.
    const int scrolled = verticalScrollBar() ? verticalScrollBar()->value() : 0;
    setWidget(content_);  // the previous content goes
    verticalScrollBar()->setValue(scrolled);
}

// A hidden label takes no space in the layout, so no gap is left when there is no problem.
void FixDetail::showProblem() {
    problemLabel_->setText(problem_.value_or(QString()));
    problemLabel_->setVisible(problem_.has_value());
}

// Null for a field that did not change, and for every field unless the fix is proposed. The
// pointer is valid only until the next build().
QCheckBox* FixDetail::checkbox(BookField field) const {
    const auto found = rows_.find(field);
    return found == rows_.end() ? nullptr : found->second.checkbox;
}

QLabel* FixDetail::oldText(BookField field) const {
    const auto found = rows_.find(field);
    return found == rows_.end() ? nullptr : found->second.oldText;
}

QLabel* FixDetail::newText(BookField field) const {
    const auto found = rows_.find(field);
    return found == rows_.end() ? nullptr : found->second.newText;
}

std::vector<QPushButton*> FixDetail::buttons() const { return buttons_; }

QPushButton* FixDetail::defaultButton() const { return default_; }

void FixDetail::turnDown() {
    // The id is copied because the closure may run on a worker while the GUI thread replaces fix_.
    const auto id = fix_.id;
    decide([id](libraryfs::MetadataFixer& fixer) { return fixer.setState(id); });
}

void FixDetail::accept() {
    const auto id = fix_.id;
    // The unticked fields are copied at the click, so ticking a box afterwards does not alter a
    // decision under way.
    decide([id, keeping = turnedDown_](libraryfs::MetadataFixer& fixer) { return fixer.apply(id, keeping); });
}

void FixDetail::undo() {
    const auto id = fix_.id;
    decide([id](libraryfs::MetadataFixer& fixer) { return fixer.undo(id); });
}

void FixDetail::applyAnyway() {
    const auto id = fix_.id;
    // This state shows no checkboxes, so the set is empty; turnedDown_ could still hold fields
    // unticked while the fix was proposed.
    decide([id](libraryfs::MetadataFixer& fixer) { return fixer.apply(id, {}); });
}

void FixDetail::decide(Decision decision) {
    if (!setup_.engine || !setup_.engine->fixer() || deciding_) return;
    // Set before posting, so a second press is refused even if the worker has not started.
    deciding_ = true;
    for (auto* button : buttons_) button->setEnabled(false);
    auto run = [fixer = setup_.engine->fixer(), decision = std::move(decision), gui = setup_.gui, alive = alive_,
                self = this] {
        auto outcome = decision(*fixer);
        auto report = [alive, self, outcome = std::move(outcome)] {
            // Must come before any use of self, which dangles once the widget is destroyed.
            if (!*alive) return;
            self->deciding_ = false;
            if (outcome) self->problem_.reset();
            else self->problem_ = QString::fromStdString(outcome.error());
            self->showProblem();
            // These are the buttons as they are now, which may be newer than those disabled at the
            // start.
            for (auto* button : self->buttons_) button->setEnabled(true);
        };
        if (gui) gui->post(std::move(report));
        else report();
    };
    // Without executors both steps run inline, and the decision is finished when decide() returns.
    if (setup_.workers) setup_.workers->post(std::move(run));
    else run();
}

}  // namespace tomery::app
