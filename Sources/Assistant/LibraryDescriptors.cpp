/*
 * Builds the table of library settings the assistant works with: each row pairs a setting's name,
 * pane, note and kind with one function that reads it and one that writes it. Plain settings read
 * the value in effect and write with `set`; staged ones also read the waiting value and write with
 * `stage`, which leaves the value in effect alone. `libraryDescriptors` assembles the rows in pane
 * order, and `paneNames` derives the list of panes from them. The functions hold their own copies
 * of the shared pointers and take a fresh settings snapshot when they read, so the rows can
 * outlive the `services` reference they were built from.
 */
#include "Assistant/LibraryDescriptors.hpp"

#include "Catalog/Records/KindleAddress.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryFS/Import/FolderWatcher.hpp"
#include "Metadata/TextTools.hpp"

#include <fmt/format.h>

namespace tomery::assistant {

namespace {

using catalog::SettingKey;
using catalog::SettingKeys;
using catalog::StagedSettingKey;
using Store = std::shared_ptr<catalog::SettingsStore>;
using Read = SettingDescriptor::Read;
using Write = SettingDescriptor::Write;

// The overloads let the templates below convert any stored type with one call, and a 64-bit
// integer stays exact. A setting of another type needs an overload here and a branch in
// `fromJSON`.
JSON toJSON(bool value) { return JSON(value); }
JSON toJSON(std::int64_t value) { return JSON(value); }
JSON toJSON(double value) { return JSON(value); }
JSON toJSON(const std::string& value) { return JSON(value); }

// Gives nothing when the JSON is of another kind; texts aren't parsed, so "5" is no integer. A
// whole double is accepted as an integer, so 5.0 gives 5 and 5.5 gives nothing.
template <class T>
std::optional<T> fromJSON(const JSON& value) {
    // The last two branches are an ordinary run-time test, reached when T is a text. For the other
    // types they are discarded at compile time, so returning a text from them needn't compile.
    if constexpr (std::is_same_v<T, bool>) return value.boolValue();
    else if constexpr (std::is_same_v<T, std::int64_t>) return value.integerValue();
    else if constexpr (std::is_same_v<T, double>) return value.numberValue();
    else if (const auto* text = value.stringValue()) return *text;
    else return std::nullopt;
}

// Reads the key's value as its stored type.
template <class T>
Read valueRead(Store store, SettingKey<T> key) {
    // The snapshot is taken on each call, not when the row is built, so a row kept for long still
    // reports the current value.
    return [store = std::move(store), key = std::move(key)]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        return toJSON(settings->value(key));
    };
}

// Writes the value of the stored type, or `fallback` for any other JSON.
template <class T>
Write valueWrite(Store store, SettingKey<T> key, T fallback) {
    // The fallback is fixed when the row is built. A JSON null counts as any other JSON, so
    // writing null puts the setting back to it.
    return [store = std::move(store), key = std::move(key), fallback](const JSON& value)
               -> std::expected<void, SettingError> {
        // A value of the right type goes to the store as given; the row's kind, with its limits,
        // isn't consulted here. With a fallback of 90, the text "high" stores 90.
        return waitedWrite(store->set(key, fromJSON<T>(value).value_or(fallback)));
    };
}

// The waiting value, or {"staged", "inEffect"} while one differs from the applied value.
template <class T>
Read stagedRead(Store store, StagedSettingKey<T> key) {
    // The reply has two shapes, so a reader must expect either a bare value or an object with
    // both.
    return [store = std::move(store), key = std::move(key)]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        // Both values come from the same snapshot, so a change made meanwhile can't make them look
        // different. With 100 in effect and 60 waiting, the reply is {"inEffect":60} replaced by
        // its true pair: "staged" 60 and "inEffect" 100.
        const T pending = settings->pendingValue(key);
        const T applied = settings->value(key.applied);
        if (pending == applied) return toJSON(applied);
        return JSON::object({{"staged", toJSON(pending)}, {"inEffect", toJSON(applied)}});
    };
}

// Leaves the value in effect as it is; the new one waits for Move Books.
template <class T>
Write stagedWrite(Store store, StagedSettingKey<T> key) {
    return [store = std::move(store), key = std::move(key)](const JSON& value) -> std::expected<void, SettingError> {
        // JSON of another type stages the key's default, not the value now in effect, so a null
        // can itself create a waiting change.
        return waitedWrite(store->stage(key, fromJSON<T>(value).value_or(key.applied.defaultValue)));
    };
}

// The braces fill SettingDescriptor by position, and there `staged` comes before the two functions
// although it is the last parameter here. `userOnly` isn't set by this function; a row that needs
// it gets it afterwards.
SettingDescriptor row(std::string name, std::string pane, std::string note, SettingDescriptor::Kind kind, Read read,
                      Write write, bool staged = false) {
    return {std::move(name), std::move(pane), std::move(note), std::move(kind), staged, std::move(read),
            std::move(write)};
}

// Booleans use the `readFlag` and `writeFlag` pair instead of the templates above.
SettingDescriptor flag(SettingKey<bool> key, std::string pane, std::string note, const Store& store) {
    // Copied out first because function arguments are evaluated in no fixed order: moving the name
    // out of `key` inside the call could empty it before the read and write functions copy the
    // key. The helpers below do the same.
    auto name = key.name;
    return row(std::move(name), std::move(pane), std::move(note), SettingDescriptor::Bool{}, readFlag(store, key),
               writeFlag(store, key));
}

// The pane is fixed to "Files", and the closing true marks the row as staged, in step with the
// staged read and write it is given. A plain setting must not be built with it.
template <catalog::SettingValue T>
SettingDescriptor stagedValue(StagedSettingKey<T> key, std::string note, SettingDescriptor::Kind kind,
                              const Store& store) {
    auto name = key.applied.name;
    return row(std::move(name), "Files", std::move(note), std::move(kind), stagedRead(store, key),
               stagedWrite(store, key), true);
}

// The fallback is the caller's and is what a write stores when the JSON isn't a number: 90 for
// readThreshold, 80 for fixThreshold. Both rows share the limits given here.
SettingDescriptor percent(SettingKey<double> key, std::string pane, std::string note, double fallback,
                          const Store& store) {
    auto name = key.name;
    return row(std::move(name), std::move(pane), std::move(note), SettingDescriptor::Number{50, 100, 5},
               valueRead(store, key), valueWrite(store, key, fallback));
}

// The key's own default doubles as the fallback, so writing null, a number or any other JSON that
// isn't a text resets the setting. An empty text is still a text and is stored as such.
SettingDescriptor textRow(SettingKey<std::string> key, std::string pane, std::string note,
                          SettingDescriptor::Kind kind, const Store& store) {
    auto name = key.name;
    auto fallback = key.defaultValue;
    return row(std::move(name), std::move(pane), std::move(note), std::move(kind), valueRead(store, key),
               valueWrite(store, key, fallback));
}

// Spaces and tabs (not line breaks) are trimmed; an implausible address is refused and nothing is stored.
SettingDescriptor emailRow(SettingKey<std::string> key, std::string note, const Store& store) {
    // Has its own write function because `valueWrite` would store any text, and an address must be
    // checked first.
    auto name = key.name;
    Write write = [store, key](const JSON& value) -> std::expected<void, SettingError> {
        const auto* given = value.stringValue();
        // The result is copied into a string of its own, because the text being trimmed may be a
        // temporary that ends with this statement. JSON that isn't a text is treated as an empty
        // address.
        const std::string trimmed(metadata::text::trim(given ? *given : std::string(), false));
        // An empty address skips the check, so that the setting can be cleared.
        if (!trimmed.empty() && !catalog::KindleAddress::isPlausible(trimmed))
            return std::unexpected(
                SettingError::refused(fmt::format("\u201C{}\u201D isn't an email address.", trimmed)));
        return waitedWrite(store->set(key, trimmed));
    };
    return row(std::move(name), "Devices", std::move(note), SettingDescriptor::Text{false}, valueRead(store, key),
               std::move(write));
}

// The write checks the id against the catalog before storing it, so a book can't be given by this
// setting to a person who wasn't there at that moment.
SettingDescriptor ownerRow(const AssistantServices& services) {
    auto key = SettingKeys::newBookOwner();
    // Local copies, so that the functions below capture the pointers themselves and not the
    // `services` reference.
    const Store store = services.settings;
    const auto people = services.people;
    Write write = [store, people, key](const JSON& value) -> std::expected<void, SettingError> {
        // Null, a text or a fraction such as 1.5 all become 0, which clears the owner.
        const std::int64_t id = value.integerValue().value_or(0);
        // 0 stands for nobody and has no person record, so looking it up would refuse the one
        // value that clears the setting.
        if (id != 0) {
            auto person = people->person(id);
            // The lookup has two ways to come back without a person: the read itself failed,
            // reported as a failure, or it worked and found none, reported as a refusal with the
            // id.
            if (!person) return std::unexpected(SettingError::failed(person.error().description()));
            if (!*person)
                return std::unexpected(
                    SettingError::refused(fmt::format("There is no person {}. Find people with query.", id)));
        }
        return waitedWrite(store->set(key, id));
    };
    return row(key.name, "People", "The person id books added by hand belong to (people.id); 0 is nobody yet.",
               SettingDescriptor::Integer{0, 2147483647, 1}, valueRead(store, key), std::move(write));
}

// Needs a watcher, since the write calls it without a check; `libraryDescriptors` builds the row
// only when there is one.
SettingDescriptor watchFolderRow(const AssistantServices& services) {
    auto key = SettingKeys::watchFolder();
    const Store store = services.settings;
    const auto watcher = services.watcher;
    Read read = [store, key]() -> std::expected<JSON, SettingError> {
        auto settings = settingsSnapshot(*store);
        if (!settings) return std::unexpected(settings.error());
        // The stored value is a type of its own with a path in it, for which `toJSON` has no
        // overload, so the read is written out here instead of using `valueRead`.
        return JSON(settings->value(key).path);
    };
    // The change goes through the watcher and not through `store->set`, so that the running
    // watcher is told of the new folder. JSON that isn't a text is passed on as an empty path.
    Write write = [watcher](const JSON& value) -> std::expected<void, SettingError> {
        const auto* path = value.stringValue();
        watcher->setFolder(path ? *path : std::string());
        return {};
    };
    return row(key.name, "Import", "The folder watchFolderEnabled adds books from.", SettingDescriptor::Folder{true},
               std::move(read), std::move(write));
}

}  // namespace

// The order of the rows matters: `paneNames` lists panes by first appearance, so a row put ahead
// of its group can move its whole pane. Settings and people must be present for the functions to
// work, while the watcher may be missing.
std::vector<SettingDescriptor> libraryDescriptors(const AssistantServices& services) {
    using K = SettingKeys;
    using S = SettingKeys::Staged;
    const Store& store = services.settings;
    std::vector<SettingDescriptor> rows;
    // Built with `row` directly because a path has its own staged read and write functions. The
    // name is written out here instead of being taken from the key.
    rows.push_back(row("libraryLocation", "Files", "The folder Tomery keeps its books in.",
                       SettingDescriptor::Folder{false}, readStagedText(store, S::libraryLocation()),
                       writeStagedPath(store, S::libraryLocation()), true));
    rows.push_back(stagedValue(S::folderStructure(),
                               "How books are filed in it, such as {author}/{series}/{index} - {title}.",
                               SettingDescriptor::Text{true}, store));
    rows.push_back(stagedValue(S::asciiFileNames(), "Folds folder and file names to plain ASCII.",
                               SettingDescriptor::Bool{}, store));
    // The choices are copied from the settings' own list, so a limit added there is offered here
    // too. The inner braces take a begin and end iterator and hold the whole range, not two
    // elements.
    rows.push_back(stagedValue(
        S::fileNameLimit(), "The longest folder or file name, in characters; 0 is no limit.",
        SettingDescriptor::IntegerChoice{{catalog::LibrarySettings::fileNameLimitChoices.begin(),
                                          catalog::LibrarySettings::fileNameLimitChoices.end()}},
        store));
    rows.push_back(flag(K::keepFilesUpdated(), "Files", "Writes details you change into the EPUB files Tomery keeps.",
                        store));
    rows.push_back(flag(K::writeCovers(), "Files",
                        "Puts a library's own cover into each EPUB it brings in, while files are kept updated.", store));
    rows.push_back(choiceDescriptor(K::duplicatePolicy(), "Import",
                                    "A book Tomery already has: attach adds the formats it lacks; skip skips it.",
                                    store));
    rows.push_back(flag(K::matchByTitle(), "Import",
                        "Matches books already there by title, author and ISBN, not only the same file.", store));
    rows.push_back(choiceDescriptor(K::mainFormatOrder(), "Import", "Which of a book's files is its main one.", store));
    rows.push_back(flag(K::watchFolderEnabled(), "Import", "Adds books saved into watchFolder as they arrive.", store));
    rows.push_back(flag(K::trashOriginals(), "Import", "After adding, moves each copied file to the Trash.", store));
    rows.push_back(flag(K::fixOnImport(), "Import",
                        "Asks the AI fixer about new books with poor details, after each import.", store));
    rows.push_back(ownerRow(services));
    rows.push_back(flag(K::spotlight(), "Browsing",
                        "Puts every book's title, authors, series, tags and cover in desktop search, where a result opens "
                        "Tomery at the book. Off removes them; on adds them all again, as a job. library_action "
                        "spotlight_status says how far it got.",
                        store));
    rows.push_back(flag(K::releaseChecks(), "Notifications",
                        "Checks followed series for new volumes four times a day. check_releases works either way.",
                        store));
    rows.push_back(flag(K::deviceReadProgress(), "Devices",
                        "When a device connects, records how far its owner has read each book (Kindle only).", store));
    rows.push_back(percent(K::readThreshold(), "Devices",
                           "The percent of your device progress at which a book is marked read. Never moves a book "
                           "backwards or one set by hand.",
                           90, store));
    rows.push_back(flag(K::deviceAssignOwners(), "Devices",
                        "When a device connects, books on it that belong to nobody become its owner's.", store));
    rows.push_back(flag(K::deviceCopyQueue(), "Devices", "When a device connects, copies the books waiting for it.",
                        store));
    rows.push_back(flag(K::deviceEject(), "Devices", "Ejects the device once copying finishes.", store));
    rows.push_back(flag(K::deviceWriteDetails(), "Devices",
                        "Puts the catalog's details and cover into files copied to a device.", store));
    rows.push_back(choiceDescriptor(K::deviceFileName(), "Devices", "How files are named on a device.", store));
    // Switching this on doesn't sign anyone in; amazon_status reports the two apart, as "on" and
    // "session".
    rows.push_back(flag(K::amazonSync(), "Devices",
                        "A few times a day, reads reading progress from the Amazon account Tomery is signed in to "
                        "(read-only). Signing in is the person's, in Settings; library_action amazon_status says "
                        "whether it is.",
                        store));
    rows.push_back(choiceDescriptor(K::amazonStore(), "Devices",
                                    "The Amazon store the account belongs to, whose web reader is read.", store));
    // Must stay the last row added before `rows.back()` below; a row pushed in between would get
    // the `userOnly` text in its place and leave this address open to change.
    rows.push_back(emailRow(K::kindleEmail(),
                            "The Kindle's email address Send to Kindle mails books to; \"\" until set. Only the user "
                            "changes it.",
                            store));
    // Where books are mailed is the user's to say: an agent that could set it could send the library anywhere.
    rows.back().userOnly =
        "kindleEmail is where Send to Kindle mails books, so only the user changes it, in Settings \u203A Devices "
        "\u203A Send to Kindle by Email. Nothing was changed.";
    // Gets the same trimming and address check as kindleEmail, but no `userOnly` text.
    rows.push_back(emailRow(
        K::kindleEmailFrom(),
        "The mail account books are sent from (Settings \u203A Devices \u203A Mail Accounts); \"\" is the first "
        "one. It must be on Amazon's approved list.",
        store));
    rows.push_back(flag(K::backupDaily(), "Backups & Trash", "A catalog backup a day.", store));
    {
        auto key = K::backupKeep();
        // The type is spelled out because the key says 64-bit integer and the literal 14 says int,
        // so T couldn't be deduced. 14 is stored when the JSON isn't a whole number.
        rows.push_back(row(key.name, "Backups & Trash", "How many daily backups are kept.",
                           SettingDescriptor::IntegerChoice{{catalog::LibrarySettings::backupKeepChoices.begin(),
                                                             catalog::LibrarySettings::backupKeepChoices.end()}},
                           valueRead(store, key), valueWrite<std::int64_t>(store, key, 14)));
    }
    rows.push_back(choiceDescriptor(K::deleteTo(), "Backups & Trash",
                                    "Where Delete sends books: Recently Deleted for 30 days, or the file manager's Trash.",
                                    store));
    rows.push_back(textRow(K::quickOpenApp(), "Reader",
                           "The app Space and double-click open books in; \"\" is Tomery's reader.",
                           SettingDescriptor::App{}, store));
    rows.push_back(textRow(K::openApp(), "Reader", "The app Return opens books in; \"\" is Tomery's reader.",
                           SettingDescriptor::App{}, store));
    rows.push_back(choiceDescriptor(K::authorSort(), "Metadata", "How authors sort. Changing it re-sorts the library.",
                                    store));
    rows.push_back(flag(K::titleArticles(), "Metadata",
                        "Titles sort without a leading The, A or An. Changing it re-sorts the library.", store));
    rows.push_back(choiceDescriptor(K::seriesStyle(), "Metadata", "How a series and its number read.", store));
    rows.push_back(textRow(K::defaultLanguage(), "Metadata",
                           "A language code given to added books that name none; \"\" leaves them empty.",
                           SettingDescriptor::Text{false}, store));
    rows.push_back(choiceDescriptor(K::fixChoice(), "Metadata",
                                    "AI fixes: automatic applies confident changes; review waits for each.", store));
    rows.push_back(percent(K::fixThreshold(), "Metadata", "How sure, in percent, an automatic fix must be.", 80, store));

    // Done after the other rows are in place, because the new row is positioned by the name of a
    // neighbour. Without a watcher the setting is left out of the table altogether.
    if (services.watcher) {
        // Puts the folder right after watchFolderEnabled, the switch it belongs to. If no row had
        // this name, the search would give the end and the folder would become the last row.
        auto at = std::ranges::find_if(rows, [](const SettingDescriptor& r) { return r.name == "trashOriginals"; });
        rows.insert(at, watchFolderRow(services));
    }
    return rows;
}

// Keeps the order of first appearance and drops repeats even when a pane's rows aren't next to
// each other: Files, Files, Import, Files gives Files, Import. No rows give an empty list.
std::vector<std::string> paneNames(const std::vector<SettingDescriptor>& rows) {
    std::vector<std::string> panes;
    for (const auto& r : rows)
        if (std::ranges::find(panes, r.pane) == panes.end()) panes.push_back(r.pane);
    return panes;
}

}  // namespace tomery::assistant
