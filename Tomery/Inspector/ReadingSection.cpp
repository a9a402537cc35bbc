/*
 * Gathers a book's progress from three sources and draws it as a list of progress lines under the
 * read-state control. Two sources arrive through observed queries and the third through
 * setPosition(); each is stored in its own member, and a change to one of them leads to rebuild().
 * There lines() decides from the stored values what to show, without touching any widget, and
 * rebuild() makes the widgets anew. The read state takes a separate path straight to the control
 * and leaves the lists alone.
 */
#include "ReadingSection.hpp"

#include "InspectorHeading.hpp"
#include "Tomery/Common/InspectorWidgets.hpp"
#include "ProgressLine.hpp"

#include "Tomery/Common/WalkTargets.hpp"

#include "Catalog/Observation/BookRelatedRows.hpp"
#include "Catalog/Observation/FixedSQLRequest.hpp"
#include "Metadata/RelativeDates.hpp"

#include <QVBoxLayout>

#include <cmath>

namespace tomery::app {

using inspector::qs;

namespace {

QString readAt(double at) { return "Read " + qs(metadata::text::shortRelativeDateTime(at)); }

}  // namespace

ReadingSection::Lines ReadingSection::lines(const std::vector<catalog::AmazonTitle>& amazon,
                                            const std::vector<catalog::PersonProgress>& progress,
                                            const std::optional<catalog::ReadingPosition>& position) {
    Lines out;
    for (const auto& title : amazon) {
        // Written as a negation so that NaN is skipped along with zero and negative fractions.
        if (!title.fraction || !(*title.fraction > 0)) continue;
        QStringList parts;
        if (title.readAt) parts << readAt(*title.readAt);
        if (title.deviceName) parts << "on " + qs(*title.deviceName);
        // With both a time and a device the parts are joined by a dot, and with one of them that
        // part stands alone. With neither the value is empty, so ProgressLine adds no small line.
        out.amazon.push_back({"You, on Amazon", parts.isEmpty() ? std::nullopt : std::optional(parts.join(" · ")),
                              *title.fraction});
    }
    // Unlike the Amazon titles, a person's row is kept even at zero progress.
    for (const auto& row : progress)
        out.people.push_back({(row.isSelf ? QStringLiteral("You") : qs(row.name)) + ", on " + qs(row.deviceName),
                              row.readAt ? std::optional(readAt(*row.readAt)) : std::nullopt, row.fraction});
    if (position) {
        QString who = "You, in Tomery";
        if (position->chapter) who += " · " + qs(*position->chapter);
        out.tomery = Line{who, readAt(position->updatedAt), position->fraction};
    }
    // Two lines from people and Amazon together are enough, and so is one person's line beside a
    // Tomery position. One Amazon line with a position but no people shows no note.
    out.note = out.people.size() + out.amazon.size() > 1 || (!out.people.empty() && position);
    return out;
}

ReadingSection::ReadingSection(std::int64_t id, std::optional<catalog::ReadingPosition> position,
                               catalog::ReadStateSnapshot readState, PeopleSectionsEnvironment environment,
                               QWidget* parent)
    : QWidget(parent), id_(id), position_(std::move(position)), environment_(std::move(environment)) {
    setObjectName("readingSection");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    column->addWidget(new InspectorHeading("Reading", this));
    control_ = new ReadStateControl(readState, environment_, this);
    column->addWidget(control_);
    body_ = new QWidget(this);
    column_ = new QVBoxLayout(body_);
    column_->setContentsMargins(0, 0, 0, 0);
    column_->setSpacing(8);
    column->addWidget(body_);
    // The body and its column must exist by now, and follow() comes last because its callbacks end
    // in rebuild(), which uses them.
    rebuild();
    follow();
}

ReadingSection::~ReadingSection() {
    // The callbacks capture `this`, so the handles are let go while the lists and widgets they use
    // still exist.
    progressHandle_ = {};
    amazonHandle_ = {};
}

void ReadingSection::setPosition(const std::optional<catalog::ReadingPosition>& position) {
    if (position == position_) return;
    position_ = position;
    rebuild();
}

void ReadingSection::follow() {
    auto& queries = environment_.queries;
    if (!queries) return;
    using Progress = catalog::BookRelatedRows<catalog::PersonProgress>;
    using Amazon = catalog::FixedSQLRequest<catalog::AmazonTitle>;
    // A failed load keeps the list as it was.
    auto onProgress = [this](const ViewQueries::Result<Progress>& result) {
        if (!result || **result == progress_) return;
        progress_ = **result;
        rebuild();
    };
    // One lambda serves as both callbacks, so a result is treated alike whichever of them delivers
    // it. Rows equal to the stored ones cause no rebuild.
    progressHandle_ = queries->follow(queries->key(Progress(id_), queries->scheduler()),
                                      std::function<void(const ViewQueries::Result<Progress>&)>(onProgress),
                                      std::function<void(const ViewQueries::Result<Progress>&)>(onProgress));
    auto onAmazon = [this](const ViewQueries::Result<Amazon>& result) {
        if (!result || **result == amazon_) return;
        amazon_ = **result;
        rebuild();
    };
    amazonHandle_ = queries->follow(queries->key(catalog::AmazonTitle::forBook(id_), queries->scheduler()),
                                    std::function<void(const ViewQueries::Result<Amazon>&)>(onAmazon),
                                    std::function<void(const ViewQueries::Result<Amazon>&)>(onAmazon));
}

void ReadingSection::rebuild() {
    // takeAt() hands over the layout item but not its widget, so the two are disposed of
    // separately. The old widgets are hidden first because they stay children of the body until
    // the event loop deletes them.
    while (auto* item = column_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    const auto shown = lines(amazon_, progress_, position_);
    for (const auto& line : shown.amazon) {
        auto* view = new ProgressLine(line.who, line.when, line.fraction, body_);
        WalkTargets::label(view, QString("amazon progress: %1%").arg(std::llround(line.fraction * 100)));
        column_->addWidget(view);
    }
    for (const auto& line : shown.people) column_->addWidget(new ProgressLine(line.who, line.when, line.fraction, body_));
    if (shown.tomery)
        column_->addWidget(new ProgressLine(shown.tomery->who, shown.tomery->when, shown.tomery->fraction, body_));
    if (shown.note) {
        auto* note = inspector::plainLabel(perPersonNote, body_);
        note->setObjectName("perPersonNote");
        inspector::setCaption(note);
        inspector::setSecondary(note);
        column_->addWidget(note);
    }
    // With nothing to list, the hidden body takes no spacing below the control.
    body_->setVisible(column_->count() > 0);
    // Sent after every rebuild, even if the lines came out the same. The one made in the
    // constructor comes before anyone can connect.
    emit listsChanged();
}

std::vector<ProgressLine*> ReadingSection::progressLines() const {
    std::vector<ProgressLine*> out;
    // Walks the layout and not the body's children, among which replaced lines may still be
    // waiting for deletion. The order is Amazon, people, Tomery; the cast passes over the note.
    for (int i = 0; i < column_->count(); ++i)
        if (auto* line = qobject_cast<ProgressLine*>(column_->itemAt(i)->widget())) out.push_back(line);
    return out;
}

bool ReadingSection::showsNote() const {
    for (int i = 0; i < column_->count(); ++i)
        if (auto* w = column_->itemAt(i)->widget(); w && w->objectName() == "perPersonNote") return true;
    return false;
}

}  // namespace tomery::app
