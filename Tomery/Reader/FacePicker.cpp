/*
 * Connects a combo box of faces and a shared list of installed families to one stored face id
 * through a Binding. A face picked in the box is set directly, while "Other…" gives the panel a
 * function through which a family selected there reaches the same binding. After a choice in the
 * box its items are rebuilt from the stored value, so it shows what is stored and not what was
 * clicked.
 */
#include "FacePicker.hpp"

#include "Tomery/ReaderPage/ReaderStyle.hpp"

#include <QFontDatabase>
#include <QListWidget>
#include <QPointer>
#include <QRegularExpression>
#include <QVBoxLayout>

#include <cmath>

namespace tomery::app {

double snapped(double value, double factor) { return std::round(value * factor) / factor; }

// Only writes are rounded and reads pass through: with factor 20, setting 1.37 gives 27.4, rounds
// to 27 and stores 1.35, but a 1.37 stored earlier is read as it is.
Binding<double> snapped(Binding<double> binding, double factor) {
    return {binding.get, [set = binding.set, factor](const double& value) { set(snapped(value, factor)); }};
}

QStringList FamilyPanel::familyNames(const QStringList& listed) {
    // Qt tells families of the same name from different foundries apart as "Name [Foundry]".
    static const QRegularExpression foundry(QStringLiteral("\\s*\\[[^\\]]*\\]$"));
    QStringList names;
    for (QString family : listed) {
        family.remove(foundry);
        // The first mention keeps its place: "Sans [A]" and "Sans [B]" give one "Sans".
        if (!family.isEmpty() && !names.contains(family)) names << family;
    }
    return names;
}

FamilyPanel& FamilyPanel::shared() {
    static QPointer<FamilyPanel> panel;
    if (!panel) panel = new FamilyPanel;
    return *panel;
}

FamilyPanel::FamilyPanel(QWidget* parent) : QDialog(parent) {
    setWindowTitle("Fonts");
    setModal(false);
    auto* layout = new QVBoxLayout(this);
    families_ = new QListWidget(this);
    families_->setAccessibleName("Font families");
    families_->addItems(familyNames(QFontDatabase::families()));
    layout->addWidget(families_);
    // A choice is a row selected by a click or a key: taking the focus makes the first row current without
    // selecting it, and that chooses nothing.
    connect(families_, &QListWidget::itemSelectionChanged, this, [this] {
        const auto selected = families_->selectedItems();
        // Losing the selection emits the signal too, with no row selected, and must hand over
        // nothing.
        if (selected.size() == 1 && !selected.front()->text().isEmpty()) chosen_(selected.front()->text().toStdString());
    });
    resize(280, 420);
}

void FamilyPanel::open(std::function<void(const std::string&)> chosen) {
    chosen_ = std::move(chosen);
    {
        const QSignalBlocker quiet(families_);
        // A row left selected would emit nothing when clicked again, so the next picker couldn't
        // choose the same family.
        families_->clearSelection();
        families_->setCurrentRow(-1);
    }
    show();
    raise();
    activateWindow();
}

FacePicker::FacePicker(Binding<std::string> face, QWidget* parent) : QComboBox(parent), face_(std::move(face)) {
    connect(this, &QComboBox::activated, this, &FacePicker::choose);
    refresh();
}

void FacePicker::refresh() {
    const QSignalBlocker quiet(this);
    clear();
    const std::string stored = face_.get();
    bool builtIn = false;
    for (const auto& face : ReaderStyle::Face::all()) {
        addItem(QString::fromStdString(face.title), QString::fromStdString(face.id));
        builtIn = builtIn || face.id == stored;
    }
    // A stored id outside the built-in faces gets an item of its own, so that findData below can
    // select it.
    if (!builtIn) addItem(QString::fromStdString(ReaderStyle::Face::named(stored).title), QString::fromStdString(stored));
    insertSeparator(count());
    addItem("Other\u2026", QString::fromUtf8(other));
    setCurrentIndex(findData(QString::fromStdString(stored)));
}

std::vector<std::string> FacePicker::itemIDs() const {
    std::vector<std::string> ids;
    for (int i = 0; i < count(); ++i) ids.push_back(itemData(i).toString().toStdString());
    return ids;
}

void FacePicker::choose(int index) {
    const std::string id = itemData(index).toString().toStdString();
    if (id == other) {
        // A picker closed since keeps nothing: its binding went with it.
        FamilyPanel::shared().open([self = QPointer<FacePicker>(this)](const std::string& family) {
            if (self) self->face_.set(family);
        });
        // No family is chosen yet, so this takes the box back from "Other…" to the stored face.
        refresh();
        return;
    }
    if (!id.empty()) face_.set(id);
    refresh();
}

}  // namespace tomery::app
