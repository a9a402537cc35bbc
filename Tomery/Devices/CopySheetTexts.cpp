/*
 * Builds the sheet's wording from a `CopySheetState` by testing cases in a fixed order and joining
 * text fragments. Two questions drive most of it: whether the device has an owner and whether that
 * owner is the user, and whether the device is plugged in. `others` adds a third, which changes
 * the hint, the main button and the confirmation. Nothing here keeps state, so the same input and
 * locale give the same text.
 */
#include "CopySheetTexts.hpp"

#include <algorithm>

namespace tomery::app {

namespace {

QString text(const std::string& s) { return QString::fromStdString(s); }
QString quoted(const std::string& s) { return QStringLiteral("“") + text(s) + QStringLiteral("”"); }
QString possessive(const std::string& name) { return text(name) + QStringLiteral("’s"); }

// "yours", or the owner's name with "’s"; only for a device with an owner.
QString ownerWord(const catalog::DeviceSummary& device) {
    if (device.personIsSelf) return QStringLiteral("yours");
    return possessive(device.personName.value_or(""));
}

bool contains(const std::vector<std::int64_t>& ids, std::int64_t id) { return std::ranges::find(ids, id) != ids.end(); }

}  // namespace

// Null when nothing is picked or the picked id is no longer among `devices`. The pointer goes into
// that vector, so it must not be kept across a change of the list.
const catalog::DeviceSummary* CopySheetState::chosen() const {
    if (!picked) return nullptr;
    const auto found = std::ranges::find(devices, *picked, &catalog::DeviceSummary::id);
    return found == devices.end() ? nullptr : &*found;
}

QString CopySheetTexts::title(const CopySheetState& state, const QLocale& locale) {
    // The quoted title comes from the loaded row, so one selected id is not enough: `front()`
    // needs `books` to be filled.
    if (state.selection.size() == 1 && !state.books.empty())
        return QStringLiteral("Copy ") + quoted(state.books.front().title) + QStringLiteral(" to a Device");
    return QStringLiteral("Copy ") + locale.toString(static_cast<qlonglong>(state.selection.size())) +
           QStringLiteral(" Books to a Device");
}

// The first matching case wins: no devices at all, then a chosen device, then none chosen. For a
// chosen device the ownership warning comes before the connection text, so a plugged-in device
// with foreign books gets the warning and not "Copies now".
QString CopySheetTexts::hint(const CopySheetState& state, const QLocale& locale, const QString& sendShortcut) {
    if (state.devices.empty())
        return QStringLiteral("You can still send books to a Kindle by email: Book › Send to Kindle (") + sendShortcut +
               QStringLiteral(").");
    if (const auto* device = state.chosen()) {
        // Without an owner there is nobody the books could fail to belong to, so `others` is
        // ignored here.
        if (device->personID && !state.others.empty()) {
            if (state.others.size() == 1 && state.selection.size() == 1)
                return QStringLiteral("This book isn’t ") + ownerWord(*device) +
                       QStringLiteral(". Tomery asks before copying it.");
            // With five books selected and two in `others`, the line starts "2 of these books
            // aren’t".
            return locale.toString(static_cast<qlonglong>(state.others.size())) +
                   QStringLiteral(" of these books aren’t ") + ownerWord(*device) +
                   QStringLiteral(". Tomery asks before copying them.");
        }
        if (state.isConnected(device->id)) return QStringLiteral("Copies now. EPUBs are converted on the way.");
        if (!device->personID)
            return text(device->name) +
                   QStringLiteral(" belongs to nobody yet. The books copy once you say whose it is, the next time it "
                                  "is connected.");
        return QStringLiteral("Copies the next time ") + text(device->name) +
               QStringLiteral(" is connected while Tomery is open, even behind other apps.");
    }
    // Nothing is chosen from here on, so the advice depends on whether any remembered device is
    // plugged in.
    const bool anyConnected = std::ranges::any_of(
        state.devices, [&](const catalog::DeviceSummary& d) { return state.isConnected(d.id); });
    if (anyConnected) return QStringLiteral("Choose the device to copy to.");
    return QStringLiteral("No device is connected. Choose one, and Tomery copies the books the next time it is "
                          "connected while Tomery is open.");
}

QString CopySheetTexts::mainButton(const CopySheetState& state) {
    // A picked device that is unplugged gives "Copy When Connected"; no pick at all gives plain
    // "Copy". Books in `others` add "…", since a question follows the click: "Copy When
    // Connected…".
    QString title = state.picked && !state.isConnected(*state.picked) ? QStringLiteral("Copy When Connected")
                                                                      : QStringLiteral("Copy");
    if (!state.others.empty()) title += QStringLiteral("…");
    return title;
}

QString CopySheetTexts::rowStatus(const catalog::DeviceSummary& device, bool connected, const QString& lastSeen) {
    // `personID` is tested first, because the other two owner fields are read only for a device
    // that has an owner.
    QString owner = !device.personID      ? QStringLiteral("No owner")
                    : device.personIsSelf ? QStringLiteral("Yours")
                                          : possessive(device.personName.value_or(""));
    return owner + QStringLiteral(" · ") +
           (connected ? QStringLiteral("Connected now") : QStringLiteral("Last connected ") + lastSeen);
}

QString CopySheetTexts::rowBooks(const catalog::DeviceSummary& device, const QLocale& locale) {
    return locale.toString(static_cast<qlonglong>(device.books)) +
           (device.books == 1 ? QStringLiteral(" book") : QStringLiteral(" books"));
}

// Splits the loaded books into those that need the question and those that don't, then phrases
// title, text and buttons from the two counts.
CopyConfirmation CopySheetTexts::confirmation(const CopySheetState& state, const catalog::DeviceSummary& device) {
    std::vector<const catalog::BookRow*> other;
    std::vector<const catalog::BookRow*> rest;
    // With books 1, 2 and 3 loaded and `others` holding 2, `other` gets 2 and `rest` gets 1 and 3,
    // in the order of `books`. The pointers stay valid because `state` outlives both vectors.
    for (const auto& book : state.books) (contains(state.others, book.id) ? other : rest).push_back(&book);
    const bool self = device.personIsSelf;
    const std::string name = device.personName.value_or("");
    const QString owner = self ? QStringLiteral("Your") : possessive(name);
    const QString whom = self ? QStringLiteral("you") : text(name);
    const QString whose = self ? QStringLiteral("yours") : possessive(name);

    CopyConfirmation c;
    if (other.size() == 1)
        c.title = QStringLiteral("Copy ") + quoted(other.front()->title) + QStringLiteral(" to ") + owner +
                  QStringLiteral(" Device?");
    else
        c.title = QStringLiteral("Copy ") + QString::number(other.size()) + QStringLiteral(" Books to ") + owner +
                  QStringLiteral(" Device?");

    if (other.size() == 1)
        c.text = quoted(other.front()->title) + QStringLiteral(" doesn’t belong to ") + whom;
    else
        c.text = QString::number(other.size()) + QStringLiteral(" of these books don’t belong to ") + whom;
    c.text += QStringLiteral(", and ") + text(device.name) + QStringLiteral(" is ") + whose + QStringLiteral(".");
    // An empty `rest` adds no sentence, as no book would copy regardless of the answer.
    if (rest.size() == 1)
        c.text += QStringLiteral(" ") + quoted(rest.front()->title) + QStringLiteral(" copies either way.");
    else if (rest.size() > 1)
        c.text += QStringLiteral(" The other ") + QString::number(rest.size()) + QStringLiteral(" copy either way.");

    if (device.personID && !self)
        c.share = other.size() == 1 ? QStringLiteral("Also share ") + quoted(other.front()->title) +
                                          QStringLiteral(" with ") + text(name)
                                    : QStringLiteral("Also share these books with ") + text(name);
    // With `rest` empty, `copyOnly` stays unset and the sheet shows no partial button. Otherwise
    // the button text and the ids behind it come from the same list, so they agree.
    if (!rest.empty()) {
        c.copyOnly = rest.size() == 1 ? QStringLiteral("Copy Only ") + quoted(rest.front()->title)
                                      : QStringLiteral("Copy Only the Other ") + QString::number(rest.size());
        for (const auto* book : rest) c.rest.push_back(book->id);
    }
    return c;
}

}  // namespace tomery::app
