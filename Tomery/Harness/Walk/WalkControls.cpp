/*
 * Carries out the walk's steps on buttons, toggles, segments, pop-up menus, sliders and steppers.
 * A step usually turns its label into a target with waitForTarget, which waits for the target's
 * frame to hold still, finds the widget lying under that frame with controlUnder, and clicks it in
 * window coordinates through the run's input. pressButton has further ways to find its button and
 * pages through the lists last. A step that finds nothing to act on prints a "walk_error" line and
 * returns, so the caller gets no failure value.
 */
#include "WalkControls.hpp"

#include "WalkRun.hpp"

#include "Tomery/BookTable/BookTableCoordinator.hpp"
#include "Tomery/BookTable/BookTableView.hpp"
#include "Tomery/Common/SettingsForm.hpp"
#include "WalkState.hpp"

#include <QAbstractItemModel>
#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QToolBar>
#include <QTreeView>
#include <QAbstractSpinBox>
#include <QComboBox>
#include <QSlider>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QStyleOptionSpinBox>

#include <cerrno>
#include <cctype>
#include <clocale>
#include <cstdlib>

namespace tomery::app::walk {

namespace {

// pressableNode accepts only these roles, so a plain text with the same label is not taken for the
// button.
constexpr std::array<QAccessible::Role, 5> pressableRoles = {QAccessible::PushButton, QAccessible::RadioButton,
                                                             QAccessible::CheckBox, QAccessible::ButtonMenu,
                                                             QAccessible::ComboBox};

// The rows shown at least in part: from the row at the viewport's top to the one at its bottom.
int visibleRows(QAbstractItemView* table) {
    const QRect area = table->viewport()->rect();
    // One pixel inside the corner, to stay off the very edge. No row there means an empty list,
    // hence 0.
    const QModelIndex top = table->indexAt(area.topLeft() + QPoint(1, 1));
    if (!top.isValid()) return 0;
    QModelIndex bottom = table->indexAt(QPoint(1, area.bottom() - 1));
    int count = 1;
    if (auto* tree = qobject_cast<QTreeView*>(table)) {
        // Counts one per step down from the top row: with A at the top and C at the bottom, 1
        // becomes 3. When the rows end above the bottom, the walk runs off the last row and counts
        // one too many, which the return takes back.
        for (QModelIndex at = top; at.isValid() && at != bottom; at = tree->indexBelow(at)) ++count;
        return bottom.isValid() ? count : std::max(count - 1, 1);
    }
    // Empty space under the last row: the model's last row stands in for the bottom one.
    if (!bottom.isValid()) bottom = table->model()->index(table->model()->rowCount() - 1, 0);
    return bottom.row() - top.row() + 1;
}

// The rows of a table as it scrolls them: the tree's rows all expanded in display order.
std::vector<QModelIndex> rowIndexes(QAbstractItemView* table) {
    std::vector<QModelIndex> rows;
    auto* model = table->model();
    if (!model) return rows;
    if (auto* tree = qobject_cast<QTreeView*>(table)) {
        // indexBelow steps over what is shown in the tree, so a collapsed branch adds only its own
        // row.
        for (QModelIndex at = model->index(0, 0); at.isValid(); at = tree->indexBelow(at)) rows.push_back(at);
        return rows;
    }
    for (int row = 0; row < model->rowCount(); ++row) rows.push_back(model->index(row, 0));
    return rows;
}

bool hasLabel(const QString& label) {
    for (const auto& target : WalkTargets::targets())
        if (target.label == label) return true;
    return false;
}

}  // namespace

QString withoutMnemonics(const QString& title) {
    QString plain;
    plain.reserve(title.size());
    for (qsizetype i = 0; i < title.size(); ++i) {
        if (title[i] == u'&') {
            // A doubled ampersand stands for a real one and a single one only marks the shortcut:
            // "&Open" gives "Open" and "Save && Close" gives "Save & Close".
            if (i + 1 < title.size() && title[i + 1] == u'&') plain += u'&', ++i;
            continue;
        }
        plain += title[i];
    }
    return plain;
}

std::optional<WalkTargets::Target> findTarget(const QString& label) {
    // Both sides are normalised, so an accented letter matches whether it is one code point or a
    // letter with a combining mark. The first matching target wins.
    const QString wanted = label.normalized(QString::NormalizationForm_C);
    for (auto& target : WalkTargets::targets())
        if (target.label.normalized(QString::NormalizationForm_C) == wanted) return target;
    return std::nullopt;
}

Task<std::optional<WalkTargets::Target>> waitForTarget(QString label) {
    // When scrollIntoView answers false there is no scroll to wait out, so the target is returned
    // at once, or none if the label is unknown.
    if (!WalkTargets::scrollIntoView(label)) co_return findTarget(label);
    std::optional<QRectF> remembered;
    bool first = true;
    for (int poll = 0; poll < targetPolls; ++poll) {
        co_await Sleep{targetPoll};
        auto target = findTarget(label);
        if (!target) {
            // A target that vanished has to prove itself still from the start when it returns.
            remembered.reset();
            first = true;
        } else if (first || target->frame != *remembered) {
            // A new or moved frame is only remembered; the target counts as settled when the next
            // poll finds the same frame. So at least two polls pass before a target is returned
            // from the loop.
            remembered = target->frame;
            first = false;
        } else if (WalkTargets::scrollIntoView(label)) {
            // The frame was still but another scroll was needed, so the old frame no longer
            // counts.
            remembered.reset();
            first = true;
        } else {
            co_return target;
        }
    }
    // Out of polls: the target is returned as it stands, perhaps still moving, or none.
    co_return findTarget(label);
}

std::vector<QAbstractItemView*> listTables() {
    std::vector<QAbstractItemView*> tables;
    for (auto* window : visibleWindows())
        visitViews(window, [&tables](QWidget* widget) {
            // The ledger is a table too, but it shows books, not controls, and is left out of the
            // paging.
            if (qobject_cast<BookTableView*>(widget)) return;
            if (qobject_cast<QTableView*>(widget) || qobject_cast<QTreeView*>(widget))
                tables.push_back(static_cast<QAbstractItemView*>(widget));
        });
    return tables;
}

std::vector<int> pagingRows(int rows, int visible) {
    std::vector<int> visit;
    if (rows <= 0) return visit;
    // Pages overlap by one row, so a row cut off at the bottom is shown whole on the next page.
    // With 10 rows and 4 visible the step is 3, giving 0, 3, 6, 9 and then 9 again. With 2 or
    // fewer visible the step is 1, which also keeps the loop moving when visible is 0.
    const int step = visible - 1 >= 2 ? visible - 1 : 1;
    for (int row = 0; row < rows; row += step) visit.push_back(row);
    // Makes sure the end is reached when the step jumps past it; the row may then appear twice,
    // which costs one more scroll.
    visit.push_back(rows - 1);
    return visit;
}

Task<std::optional<WalkTargets::Target>> pageForTarget(QString label, const Output& output) {
    output.line("walk_note", (label + " not on screen, markers: [" + WalkTargets::markerReport(label) +
                              "]; paging through the lists")
                                 .toStdString());
    // One deadline for all the lists together. It is tested before each scroll, so a wait that has
    // already begun can run past it.
    const auto deadline = std::chrono::steady_clock::now() + pagingLimit;
    for (QPointer<QAbstractItemView> table : listTables()) {
        if (!table) continue;
        const auto rows = rowIndexes(table);
        for (const int row : pagingRows(static_cast<int>(rows.size()), visibleRows(table))) {
            if (!table) break;
            if (std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
            table->scrollTo(rows[static_cast<std::size_t>(row)]);
            co_await Sleep{pagePause};
            if (hasLabel(label)) {
                // Seeing the label is not enough to click: the list may still be moving, so
                // waitForTarget lets the frame settle.
                auto waiting = waitForTarget(label);
                auto found = co_await waiting;
                co_return found;
            }
        }
    }
    co_return std::nullopt;
}

QRectF windowRect(const QWidget* widget) {
    return QRectF(QPointF(widget->mapTo(widget->window(), QPoint(0, 0))), QSizeF(widget->size()));
}

QWidget* controlUnder(const WalkTargets::Target& target, const std::function<bool(QWidget*)>& kind) {
    if (!target.window) return nullptr;
    QWidget* best = nullptr;
    double bestArea = 0;
    visitViews(target.window, [&](QWidget* widget) {
        // isVisibleTo the window leaves out controls on hidden pages, which still have a geometry
        // that could overlap the target.
        if (!kind(widget) || !widget->isVisibleTo(widget->window())) return;
        const QRectF overlap = windowRect(widget).intersected(target.frame);
        const double area = overlap.isNull() ? 0 : overlap.width() * overlap.height();
        // Starting from 0 with a strict comparison, a control that only touches the frame never
        // wins, and of two equal overlaps the first visited stays.
        if (area > bestArea) best = widget, bestArea = area;
    });
    return best;
}

std::optional<QPointF> layoutSegmentPoint(const QString& label, QWidget* window, const Output& output) {
    static const QStringList names = {"Covers", "Ledger"};
    if (!window) return std::nullopt;
    for (auto* toolbar : collectViews<QToolBar>(window)) {
        for (auto* action : toolbar->actions()) {
            auto* group = action->actionGroup();
            // The layout switch is recognised by its shape: an exclusive group of exactly two
            // actions. Any other grouped or single action is passed over.
            if (!group || !group->isExclusive() || group->actions().size() != 2) continue;
            const int index = static_cast<int>(names.indexOf(label));
            if (index < 0) {
                output.line("walk_note", "segments are [\"Covers\", \"Ledger\"]");
                break;
            }
            // The position in `names` is used as the position in the group, so the two orders must
            // agree. A button that is missing or not visible ends the search in this toolbar only.
            auto* button = toolbar->widgetForAction(group->actions()[index]);
            if (!button || !button->isVisibleTo(window)) break;
            return windowRect(button).center();
        }
    }
    return std::nullopt;
}

std::optional<Node> pressableNode(const QString& label) {
    for (auto& node : accessibilityNodes())
        if (node.label == label && node.role && std::ranges::find(pressableRoles, *node.role) != pressableRoles.end())
            return node;
    return std::nullopt;
}

QAbstractButton* buttonTitled(const QString& label, QWidget* view) {
    QAbstractButton* found = nullptr;
    visitViews(view, [&](QWidget* widget) {
        // The visit can't be stopped early, so this keeps the first match.
        if (found) return;
        auto* button = qobject_cast<QAbstractButton*>(widget);
        if (button && withoutMnemonics(button->text()) == label && button->isEnabled() && !button->isHidden())
            found = button;
    });
    return found;
}

namespace {

// A button's own test of where a click takes (a check box takes its box and its text, not the whole row).
struct HitTest : QAbstractButton {
    using QAbstractButton::hitButton;
};

// The point in the window nearest the target's trailing point where a click reaches the button: the trailing
// point itself when it does, else one a few pixels inside the right end of the button's clickable run along its
// middle. None when no point on that line reaches it.
std::optional<QPointF> togglePoint(const WalkTargets::Target& target, QAbstractButton* button) {
    // hitButton is protected in QAbstractButton; the using-declaration in HitTest makes it
    // nameable. The pointer still belongs to QAbstractButton, so it works on any button, and the
    // virtual call reaches the button's own override.
    const auto hits = [button](QPoint local) { return (button->*&HitTest::hitButton)(local); };
    const QPointF origin(button->mapTo(button->window(), QPoint(0, 0)));
    // The target's point is in window coordinates and hitButton wants the button's own.
    const QPoint trailing = (target.trailing - origin).toPoint();
    if (button->rect().contains(trailing) && hits(trailing)) return target.trailing;
    const int y = button->height() / 2;
    int right = -1, left = -1;
    // Walks in from the right end: the first hit sets `right`, and `left` follows until the first
    // miss, so only the rightmost unbroken run counts.
    for (int x = button->width() - 1; x >= 0; --x)
        if (hits(QPoint(x, y))) {
            if (right < 0) right = x;
            left = x;
        } else if (right >= 0) {
            break;
        }
    if (right < 0) return std::nullopt;
    // Eight pixels in from the right, but never left of the run's middle. A run of 0 to 99 gives
    // max(49, 91) = 91; a short one of 10 to 20 gives max(15, 12) = 15.
    const int x = std::max(left + (right - left) / 2, right - 8);
    return origin + QPointF(x, y);
}

}  // namespace

Task<void> clickToggle(WalkRun& run, std::string argument) {
    auto waiting = waitForTarget(QString::fromStdString(argument));
    const auto target = co_await waiting;
    if (!target) {
        run.output().line("walk_error", "no toggle " + argument);
        co_return;
    }
    // Only checkable buttons compete, so a push button that covers more of the target's frame is
    // not picked.
    QPointer<QAbstractButton> button = static_cast<QAbstractButton*>(controlUnder(*target, [](QWidget* widget) {
        auto* button = qobject_cast<QAbstractButton*>(widget);
        return button && button->isCheckable();
    }));
    if (!button) {
        run.output().line("walk_error", "no toggle under " + argument);
        co_return;
    }
    // Has to be read before the click, as the check at the end compares against it. A button
    // destroyed by its own click skips that check.
    const bool before = button->isChecked();
    const auto point = togglePoint(*target, button);
    if (!point) {
        run.output().line("walk_error", "toggle " + argument + " takes no click");
        co_return;
    }
    auto clicking = run.input().click(point, target->window, Qt::NoModifier, 1);
    co_await clicking;
    // A toggle that was asked to change and didn't is the step's failure, not a state line like any other.
    if (button && button->isChecked() == before)
        run.output().line("walk_error", "toggle " + argument + " stayed " + (before ? "on" : "off"));
}

// Tries five ways in order and stops at the first that finds something: a registered target, the
// toolbar's layout switch, an accessible node, a button by its text, and paging through the lists.
// The first, second and last send a click at a point; the other two trigger the control directly.
Task<void> pressButton(WalkRun& run, std::string text) {
    const QString label = QString::fromStdString(text);
    auto waiting = waitForTarget(label);
    if (const auto target = co_await waiting) {
        auto clicking = run.input().click(target->point, target->window, Qt::NoModifier, 1);
        co_await clicking;
        co_return;
    }
    if (const auto point = layoutSegmentPoint(label, run.window(), run.output())) {
        auto clicking = run.input().click(*point, run.window(), Qt::NoModifier, 1);
        co_await clicking;
        co_return;
    }
    // Does the control's press action without a mouse event. A node without an action interface
    // still ends the step here, with no error line.
    if (auto node = pressableNode(label); node && node->object) {
        if (auto* actions = node->element->actionInterface())
            actions->doAction(QAccessibleActionInterface::pressAction());
        co_await Sleep{pressPause};
        co_return;
    }
    for (auto* window : visibleWindows())
        if (QPointer<QAbstractButton> button = buttonTitled(label, window)) {
            button->click();
            co_await Sleep{pressPause};
            co_return;
        }
    // Last because it scrolls the lists and can take as long as pagingLimit.
    auto paging = pageForTarget(label, run.output());
    if (const auto target = co_await paging) {
        auto clicking = run.input().click(target->point, target->window, Qt::NoModifier, 1);
        co_await clicking;
        co_return;
    }
    run.output().line("walk_error", "no button " + text);
}

Task<void> pressSidebar(WalkRun& run, std::string argument) {
    auto pressing = pressButton(run, "sidebar:" + argument);
    co_await pressing;
}

std::optional<std::pair<std::string, std::string>> splitLabelValue(const std::string& argument) {
    auto [label, value] = WalkRun::splitValue(argument);
    // An empty label, a missing value and an empty value are all refused, so callers can rely on
    // both parts having text.
    if (label.empty() || !value || value->empty()) return std::nullopt;
    return std::pair(std::move(label), std::move(*value));
}

std::optional<double> readNumber(const std::string& text) {
    // strtod skips leading white space by itself, so this has to be refused beforehand.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
    // The fixed "C" locale makes the point the decimal sign whatever the user's settings are. It
    // is made once and kept for the life of the program.
    static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    char* end = nullptr;
    const double value = strtod_l(text.c_str(), &end, c);
    // The whole text must be used up: "2.5" passes, while "2,5" and "12px" stop early and give
    // none. strtod's own forms such as "inf" and "nan" do pass.
    if (end != text.c_str() + text.size()) return std::nullopt;
    return value;
}

namespace {

Task<void> clickIn(WalkRun& run, QWidget* control, QPointF local, QPointer<QWidget> window) {
    const QPointF point = QPointF(control->mapTo(control->window(), QPoint(0, 0))) + local;
    auto clicking = run.input().click(point, window, Qt::NoModifier, 1);
    co_await clicking;
}

// The control a "label=value" step names: its target, waited for, with the label and the value (read as a number
// when `number`). None, and the walk error "no <what> <argument>", when the argument or its value doesn't do.
struct LabelledTarget {
    std::string label;
    std::string value;
    std::optional<double> number;
    WalkTargets::Target target;
};

Task<std::optional<LabelledTarget>> labelledTarget(WalkRun& run, std::string argument, std::string what, bool number) {
    const auto split = splitLabelValue(argument);
    // Empty both when no number was asked for and when the value didn't read as one; the next
    // condition tells the two apart, so a bad number fails before the target is waited for.
    const auto wanted = split && number ? readNumber(split->second) : std::nullopt;
    if (split && (!number || wanted)) {
        auto waiting = waitForTarget(QString::fromStdString(split->first));
        if (auto target = co_await waiting) co_return LabelledTarget{split->first, split->second, wanted, *target};
    }
    run.output().line("walk_error", "no " + what + " " + argument);
    co_return std::nullopt;
}

}  // namespace

Task<void> chooseSegment(WalkRun& run, std::string argument) {
    auto finding = labelledTarget(run, argument, "segmented control", false);
    const auto named = co_await finding;
    if (!named) co_return;
    // Points into `named`, which therefore has to stay alive until the step ends.
    const auto* target = &named->target;
    auto* row = controlUnder<SegmentedPicker>(*target);
    if (!row) {
        run.output().line("walk_error", "no segmented control under " + named->label);
        co_return;
    }
    std::vector<std::string> texts;
    QWidget* chosen = nullptr;
    for (auto* control : collectControls(row, row)) {
        auto* button = qobject_cast<QAbstractButton*>(control);
        const QString text = button ? withoutMnemonics(button->text()) : QString();
        // A control that isn't a button adds an empty text. It can't be chosen by mistake, because
        // labelledTarget never returns an empty value.
        texts.push_back(text.toStdString());
        if (!chosen && text == QString::fromStdString(named->value)) chosen = control;
    }
    if (!chosen) {
        run.output().line("walk_error", "no segment " + named->value + " in " + quoteList(texts));
        co_return;
    }
    auto clicking = clickIn(run, chosen, QRectF(chosen->rect()).center(), target->window);
    co_await clicking;
}

Task<void> choosePopUpItem(WalkRun& run, std::string argument) {
    // The whole argument is tried as a label first, so a target whose label itself contains "=" is
    // clicked and never split.
    auto whole = waitForTarget(QString::fromStdString(argument));
    if (const auto target = co_await whole) {
        auto clicking = run.input().click(target->point, target->window, Qt::NoModifier, 1);
        co_await clicking;
        co_return;
    }
    auto finding = labelledTarget(run, argument, "picker", false);
    const auto named = co_await finding;
    if (!named) co_return;
    const auto* target = &named->target;
    QPointer<QComboBox> combo = controlUnder<QComboBox>(*target);
    if (!combo) {
        run.output().line("walk_error", "no pop-up menu under " + named->label);
        co_return;
    }
    // The window is made key before the list opens. The combo box can go away during that wait,
    // hence the check after it.
    auto making = run.input().makeKey(target->window);
    co_await making;
    if (!combo) co_return;
    const QString value = QString::fromStdString(named->value);
    std::vector<std::string> titles;
    int index = -1;
    for (int i = 0; i < combo->count(); ++i) {
        const QString title = withoutMnemonics(combo->itemText(i));
        titles.push_back(title.toStdString());
        if (index < 0 && title == value) index = i;
    }
    // The list is opened before the index is judged, so the failure path has to close it again.
    combo->showPopup();
    QPointer<QAbstractItemView> view = combo->view();
    if (index < 0 || !view) {
        combo->hidePopup();
        run.output().line("walk_error", "no item " + named->value + " in " + quoteList(titles));
        co_return;
    }
    // The open list's item, clicked where it shows.
    const QModelIndex item = combo->model()->index(index, combo->modelColumn(), combo->rootModelIndex());
    // visualRect depends on the scroll position, so a far item is scrolled into view before its
    // rectangle is read.
    view->scrollTo(item);
    const QPoint local = view->visualRect(item).center();
    QWidget* popup = view->window();
    const QPointF point(view->viewport()->mapTo(popup, local));
    // The open list is a window of its own, so press and release go to that window in its
    // coordinates, not to the target's.
    Input::postMouse(popup, point, QEvent::MouseButtonPress, Qt::LeftButton, Qt::NoModifier);
    Input::postMouse(popup, point, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoModifier);
    auto waiting = run.input().delivered(target->window);
    co_await waiting;
}

Task<void> setSlider(WalkRun& run, std::string argument) {
    auto finding = labelledTarget(run, argument, "slider", true);
    const auto named = co_await finding;
    if (!named) co_return;
    const auto* target = &named->target;
    const auto& wanted = named->number;
    if (!target->range) {
        run.output().line("walk_error", "no slider " + argument);
        co_return;
    }
    auto* slider = controlUnder<QSlider>(*target);
    if (!slider) {
        run.output().line("walk_error", "no slider under " + named->label);
        co_return;
    }
    // Filled in by hand because QSlider's initStyleOption is protected. Only the handle's width is
    // taken from the result.
    QStyleOptionSlider option;
    option.initFrom(slider);
    option.orientation = slider->orientation();
    option.minimum = slider->minimum();
    option.maximum = slider->maximum();
    option.sliderPosition = slider->sliderPosition();
    option.sliderValue = slider->value();
    option.upsideDown = slider->invertedAppearance();
    const QRect knob = slider->style()->subControlRect(QStyle::CC_Slider, &option, QStyle::SC_SliderHandle, slider);
    const double w = knob.width() > 0 ? knob.width() : sliderKnob;
    const auto [low, high] = *target->range;
    // A value outside the range is held to its nearer end. The comparison is written so that NaN,
    // as from 0 / 0 when low equals high, also ends at 0.
    double f = (*wanted - low) / (high - low);
    f = f >= 0 ? std::min(f, 1.0) : 0.0;
    const QRectF bounds = slider->rect();
    // The knob's centre travels only from half a knob inside one end to half a knob inside the
    // other. For a range of 0 to 10, a wanted 2.5, a width of 210 and a knob of 10, f is 0.25 and
    // x is 5 + 200 * 0.25 = 55.
    const QPointF local(bounds.left() + w / 2 + (bounds.width() - w) * f, bounds.center().y());
    auto clicking = clickIn(run, slider, local, target->window);
    co_await clicking;
    co_await Sleep{sliderPause};
    const auto after = findTarget(QString::fromStdString(named->label));
    if (!after || !after->value) co_return;
    // A click lands on whole pixels, so missing the exact value is only a note, not an error.
    if (std::abs(*after->value - *wanted) > 1e-6)
        run.output().line("walk_note", named->label + " is " + shortestDecimal(*after->value) +
                                           " after clicking for " + shortestDecimal(*wanted));
}

Task<void> setStepper(WalkRun& run, std::string argument) {
    auto finding = labelledTarget(run, argument, "stepper", true);
    const auto named = co_await finding;
    if (!named) co_return;
    const auto& wanted = named->number;
    const QString label = QString::fromStdString(named->label);
    for (int clicks = 0;; ++clicks) {
        // Looked up anew each round, since a click changes the value and may move or rebuild the
        // control.
        const auto now = findTarget(label);
        if (!now || !now->value) {
            run.output().line("walk_error", "stepper " + named->label + " shows no value");
            co_return;
        }
        // The tolerance absorbs rounding from repeated steps such as 0.1.
        if (std::abs(*now->value - *wanted) < 1e-9) co_return;
        // Read once more after the last click: the value may have come with it.
        if (clicks == stepperClicks) {
            run.output().line("walk_error", "stepper " + named->label + " never reached " + named->value);
            co_return;
        }
        auto* stepper = controlUnder<QAbstractSpinBox>(*now);
        if (!stepper) {
            run.output().line("walk_error", "no stepper under " + named->label);
            co_return;
        }
        QStyleOptionSpinBox option;
        option.initFrom(stepper);
        option.subControls = QStyle::SC_SpinBoxUp | QStyle::SC_SpinBoxDown | QStyle::SC_SpinBoxFrame;
        option.stepEnabled = QAbstractSpinBox::StepUpEnabled | QAbstractSpinBox::StepDownEnabled;
        option.buttonSymbols = stepper->buttonSymbols();
        option.frame = stepper->hasFrame();
        // The direction is chosen afresh for each click, so a step past the wanted value turns
        // back. A value between two steps, such as 2.5 with steps of 1 from 2, swings between 2
        // and 3 until stepperClicks ends it.
        const auto part = *wanted > *now->value ? QStyle::SC_SpinBoxUp : QStyle::SC_SpinBoxDown;
        const QRect arrow = stepper->style()->subControlRect(QStyle::CC_SpinBox, &option, part, stepper);
        auto clicking = clickIn(run, stepper, QRectF(arrow).center(), now->window);
        co_await clicking;
        co_await Sleep{stepperPause};
    }
}

}  // namespace tomery::app::walk
