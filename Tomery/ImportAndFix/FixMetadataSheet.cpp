/*
 * Builds the sheet's controls once, then keeps them in step with the library settings model
 * instead of with their own state. A mode picked here is written to the model's binding, and the
 * model's change signal runs the refresh, which sets the picker, swaps the certainty controls for
 * the review text and rewrites the certainty label. Fixing reads a fresh snapshot, copies the
 * chosen ids, mode and threshold into a request, and hands it to the engine's fixer through the
 * workers.
 */
#include "FixMetadataSheet.hpp"

#include "Tomery/Settings/MetadataPane.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "Tomery/Common/WalkTargets.hpp"

#include "LibraryFS/Import/MetadataFixer.hpp"
#include "Metadata/TextTools.hpp"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include <cmath>

namespace tomery::app {

using catalog::SettingKeys;

QString FixMetadataSheet::bookCount(std::size_t count) {
    if (count == 1) return "1 Book";
    return QString::fromStdString(metadata::text::countText(static_cast<std::int64_t>(count))) + " Books";
}

// The settings model is built from setup_, not from the moved-from parameter, so setup_ must stay
// declared before library_ in the class.
FixMetadataSheet::FixMetadataSheet(Setup setup, QWidget* parent)
    : QDialog(parent), setup_(std::move(setup)), library_(new LibrarySettingsModel(setup_.settings, this)) {
    setWindowModality(Qt::WindowModal);
    setWindowTitle("Fix Metadata with AI");
    setFixedWidth(440);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(14);
    // The dialog follows the layout's size hint, so its height changes when refresh shows one
    // mode's section and hides the other's.
    column->setSizeConstraint(QLayout::SetFixedSize);

    const QString count = bookCount(setup_.selection.ids.size());
    title_ = new QLabel("Fix Metadata for " + count, this);
    title_->setTextFormat(Qt::PlainText);
    QFont headline = title_->font();
    headline.setBold(true);
    title_->setFont(headline);
    column->addWidget(title_);
    column->addWidget(new SettingsFooter("Claude Haiku reads each book’s details and opening pages, identifies the book, "
                                    "then corrects its details.", this));

    mode_ = new SegmentedPicker(this);
    // The segment tags are the enum's own values, so the handler below can cast a chosen tag
    // straight back to a mode.
    mode_->addSegment("Review each change", static_cast<int>(catalog::FixMode::review));
    mode_->addSegment("Apply automatically", static_cast<int>(catalog::FixMode::automatic));
    mode_->setAccessibleName("Mode");
    connect(mode_, &SegmentedPicker::chosen, this, [this](int tag) {
        library_->binding(SettingKeys::fixChoice()).set(static_cast<catalog::FixMode>(tag));
    });
    column->addWidget(mode_);

    // The certainty row, slider and footer share one parent widget, so refresh can hide or show
    // them with a single call.
    automatic_ = new QWidget(this);
    auto* automaticColumn = new QVBoxLayout(automatic_);
    automaticColumn->setContentsMargins(0, 0, 0, 0);
    automaticColumn->setSpacing(14);
    auto* certaintyRow = new QHBoxLayout;
    certaintyRow->addWidget(new QLabel("Required certainty", automatic_));
    certaintyRow->addStretch(1);
    certainty_ = new QLabel(automatic_);
    // Digits of equal width keep the label steady while the slider moves.
    QFont digits = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    certainty_->setFont(digits);
    certaintyRow->addWidget(certainty_);
    automaticColumn->addLayout(certaintyRow);
    slider_ = new SettingSlider(library_->doubleBinding(SettingKeys::fixThreshold()), 50, 100, 5, automatic_);
    slider_->setAccessibleName("Required certainty");
    automaticColumn->addWidget(slider_);
    automaticColumn->addWidget(
        new SettingsFooter("Books Haiku is less sure about are left alone and listed in AI Fixes.", automatic_));
    column->addWidget(automatic_);

    reviewText_ = new SettingsFooter("Every suggestion waits in AI Fixes, where you can accept or turn down each field.", this);
    column->addWidget(reviewText_);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    cancel_ = new QPushButton("Cancel", this);
    // A dialog's push buttons are auto-default, so a focused Cancel would otherwise take Return
    // away from the Fix button.
    cancel_->setAutoDefault(false);
    fix_ = new QPushButton("Fix " + count, this);
    fix_->setDefault(true);
    WalkTargets::label(cancel_, "Cancel");
    WalkTargets::label(fix_, "Fix Books");
    buttons->addWidget(cancel_);
    buttons->addWidget(fix_);
    column->addLayout(buttons);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    connect(fix_, &QPushButton::clicked, this, &FixMetadataSheet::fix);

    // Connected after all the widgets exist, because refresh touches them; the direct call then
    // shows the stored values before any change arrives.
    connect(library_, &LibrarySettingsModel::changed, this, &FixMetadataSheet::refresh);
    refresh();
}

// Mode and certainty come from one snapshot, so the parts of the sheet agree with each other.
void FixMetadataSheet::refresh() {
    const auto snapshot = library_->snapshot();
    const auto mode = snapshot.value(SettingKeys::fixChoice());
    mode_->setCurrent(static_cast<int>(mode));
    automatic_->setVisible(mode == catalog::FixMode::automatic);
    reviewText_->setVisible(mode == catalog::FixMode::review);
    certainty_->setText(MetadataPane::thresholdText(snapshot.value(SettingKeys::fixThreshold())));
    // During a drag the handle's own position leads; setting it from the model then could pull it
    // from under the pointer.
    if (!slider_->isSliderDown()) slider_->refresh();
}

void FixMetadataSheet::fix() {
    const auto* engine = setup_.settings.engine;
    // Returns before accept, so the sheet stays open.
    if (!engine) return;
    const auto snapshot = library_->snapshot();
    const bool review = snapshot.value(SettingKeys::fixChoice()) == catalog::FixMode::review;
    // Drops the fraction, so a stored 87.5 is sent as 87, never rounded up to 88.
    const double threshold = std::trunc(snapshot.value(SettingKeys::fixThreshold()));
    libraryfs::MetadataFixer::Request request;
    request.ids = setup_.selection.ids;
    request.mode = review ? libraryfs::MetadataFixer::Mode::review : libraryfs::MetadataFixer::Mode::automatic;
    request.threshold = static_cast<std::int64_t>(threshold);
    // The task holds its own fixer and request and nothing of the sheet, so it can still run after
    // the sheet has closed and been deleted.
    auto run = [fixer = engine->fixer(), request = std::move(request)] {
        if (fixer) fixer->fix(request);
    };
    // With no workers the fixer is called right here, before the sheet closes.
    if (setup_.settings.workers) setup_.settings.workers->post(std::move(run));
    else run();
    if (review) setup_.openFixes();
    accept();
}

}  // namespace tomery::app
