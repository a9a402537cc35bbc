/*
 * Keeps a process-wide list of labelled widgets so that a scripted walk can look them up and read
 * their values. label() sets the accessible name in every run but adds to the list only while
 * isActive() holds. Readers of the list skip entries whose widget has been deleted.
 */
#include "WalkTargets.hpp"

#include "LaunchOptions.hpp"

#include <QAbstractSlider>
#include <QPointF>
#include <QVariant>
#include <QSpinBox>

namespace tomery::app {

namespace {

struct Registry {
    std::optional<bool> active;
    std::vector<std::pair<QString, QPointer<QWidget>>> controls;
};

Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

bool WalkTargets::isActive() {
    auto& r = registry();
    // An unset script compares unequal to "walk". The answer is kept, so setActiveForTesting()
    // wins whether it runs before or after the first call.
    if (!r.active) r.active = LaunchOptions::current().script == std::optional<std::string>("walk");
    return *r.active;
}

void WalkTargets::setActiveForTesting(bool active) { registry().active = active; }

void WalkTargets::label(QWidget* control, const QString& label) {
    if (!control) return;
    control->setAccessibleName(label);
    if (!isActive()) return;
    // Erasing before appending also moves a relabelled control to the end, behind others that
    // share its new label in find().
    auto& controls = registry().controls;
    // A control labelled again (a text that changed) keeps only its latest label.
    std::erase_if(controls, [control](const auto& entry) { return entry.second.isNull() || entry.second == control; });
    controls.emplace_back(label, control);
}

void WalkTargets::markCell(QAbstractItemView* view, const QModelIndex& index, const QString& label) {
    if (!view || !index.isValid() || !isActive()) return;
    auto* marker = new QWidget;
    marker->setAttribute(Qt::WA_TransparentForMouseEvents);
    // The view takes ownership of the marker; the registry's guarded pointer turns null once the
    // view deletes it.
    view->setIndexWidget(index, marker);
    WalkTargets::label(marker, label);
}

QWidget* WalkTargets::find(const QString& label) {
    for (const auto& [name, control] : registry().controls)
        if (name == label && control) return control;
    return nullptr;
}

std::vector<WalkTargets::Target> WalkTargets::targets() {
    std::vector<Target> result;
    for (const auto& [name, control] : registry().controls) {
        if (!control) continue;
        Target target{name, control->isEnabled(), {}, {}};
        if (auto* slider = qobject_cast<QAbstractSlider*>(control.data())) {
            target.value = slider->value();
            target.range = std::pair<double, double>(slider->minimum(), slider->maximum());
        } else if (auto* spin = qobject_cast<QSpinBox*>(control.data())) {
            target.value = spin->value();
            target.range = std::pair<double, double>(spin->minimum(), spin->maximum());
        }
        // Read last, so the properties override the widget's own numbers, each by itself: a slider
        // at 3 of 0 to 20 with only walkValue 1.5 reports 1.5 but keeps the range 0 to 20.
        if (const auto value = control->property("walkValue"); value.isValid()) target.value = value.toDouble();
        if (const auto range = control->property("walkRange"); range.isValid()) {
            const QPointF ends = range.toPointF();
            target.range = std::pair<double, double>(ends.x(), ends.y());
        }
        result.push_back(std::move(target));
    }
    return result;
}

}  // namespace tomery::app
