/*
 * Holds the parity table as fixed rows and serves it whole or one group at a time. Short helpers
 * build routes and rows, nine functions each return the rows of one area, and group() calls those
 * functions once and keeps the results. entries() then copies the groups end to end into a second
 * kept list, so a row's place follows from the order of the groups and of the rows inside them.
 * Routes compare and hash by kind, name and argument together, which lets them serve as keys in a
 * hashed set. The texts are plain strings that the compiler doesn't check, so a renamed tool,
 * argument, setting or table has to be renamed here by hand.
 */
#include "Assistant/ParityInventory.hpp"

#include <functional>
#include <utility>

namespace tomery::assistant {

using Route = ParityInventory::Route;
using Entry = ParityInventory::Entry;

// The argument is kept as one piece of text and isn't split at the equals sign. T("show",
// "scope=all") and T("show", "scope=person") are therefore two different routes, and neither
// equals a route that names the argument alone.
Route Route::tool(std::string name, std::optional<std::string> argument) {
    return {Kind::tool, std::move(name), std::move(argument)};
}
// The three kinds below leave the argument empty, so two settings or two tables are equal as soon
// as their names are.
Route Route::setting(std::string name) { return {Kind::setting, std::move(name), std::nullopt}; }
Route Route::query(std::string table) { return {Kind::query, std::move(table), std::nullopt}; }
// The whole sentence goes into name, so two of these routes are equal only when their reasons
// match letter for letter.
Route Route::drawOnly(std::string reason) { return {Kind::drawOnly, std::move(reason), std::nullopt}; }

// Covers the same three fields as the defaulted operator==, which a hashed container relies on:
// equal routes must give equal hashes. A field added to Route needs a line here too if it is to
// help spread the keys. The result is for use in memory, since std::hash may give other values in
// another run.
std::size_t ParityInventory::RouteHash::operator()(const Route& route) const {
    // The kind goes in first because names repeat across kinds: amazonSync is both a setting and a
    // table in the rows below, and the kind is what separates those two routes.
    std::size_t seed = std::hash<int>{}(static_cast<int>(route.kind));
    // Folds one value into the seed. The seed's own shifted bits take part, so the order of the
    // calls matters and swapping name and argument gives a different mix. A value of zero still
    // changes the seed: from seed 0 it leaves the added constant. The sums are unsigned, so
    // overflow simply wraps.
    const auto mix = [&](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
    mix(std::hash<std::string>{}(route.name));
    // A missing argument mixes in a fixed number instead of being skipped, so T("edit_books") and
    // T("edit_books", "title") feed different values. Should a real argument ever hash to that
    // number, nothing breaks: equality still tells the two routes apart.
    mix(route.argument ? std::hash<std::string>{}(*route.argument) : 0x51ed27);
    return seed;
}

namespace {

// The one-letter helpers keep the tables below readable. Leaving out the second argument means the
// tool as a whole, as in T("status").
Route T(std::string name, std::optional<std::string> argument = std::nullopt) {
    return Route::tool(std::move(name), std::move(argument));
}
// Takes the setting's key, not the label a person sees: the row "Folder pattern" is reached by
// folderStructure.
Route S(std::string name) { return Route::setting(std::move(name)); }
Route Q(std::string table) { return Route::query(std::move(table)); }
// Takes a sentence for a reader rather than a name to look up, so code that checks names has to
// leave this kind out.
Route D(std::string reason) { return Route::drawOnly(std::move(reason)); }

// The walk labels come before the command, so a row with a command but no labels has to pass an
// empty list between them, as "Put Back" does with {}, "putBack". Rows that need neither stop
// after the routes.
Entry row(std::string place, std::string action, std::vector<Route> routes, std::vector<std::string> walk = {},
          std::optional<std::string> command = std::nullopt) {
    // The braces fill Entry's fields in the order they are declared, so a change of order in the
    // struct must be followed here.
    return {std::move(place), std::move(action), std::move(routes), std::move(walk), std::move(command)};
}

// Shared by the sidebar's Show All and Show Less row and the device page's Show More row, which
// makes their two routes equal.
const std::string alreadyLoaded = "Shows more of a list that is already loaded.";

// Builds new strings and vectors at each call, and the braces copy every row once more into the
// vector, so callers should go through group(), which keeps the result. A row often pairs a table
// with a tool call: for All Books, the query reads the books and show puts them on screen.
std::vector<Entry> libraryWindow() {
    const std::string p = "Library window";
    // Labels needn't be unique to one row: "sidebar:*" stands both in the row for series, tags and
    // authors and in the one for collections. Routes repeat as well. Undo Stop Following lists the
    // same follow_series call as Follow, because following again is how the undo is reached. Code
    // that collects routes or labels from the rows must expect duplicates.
    return {
        row(p, "Sidebar: All Books", {Q("books"), T("show", "scope=all")}, {"sidebar:All Books"}),
        row(p, "Sidebar: Recently Added", {Q("books"), T("show", "scope=recently_added")},
            {"sidebar:Recently Added"}),
        row(p, "Sidebar: Recently Deleted", {Q("books"), T("show", "scope=recently_deleted")},
            {"sidebar:Recently Deleted"}),
        row(p, "Sidebar: a series, tag or author; inspector links",
            {T("show", "scope=series"), T("show", "scope=tag"), T("show", "scope=author"), T("show", "name")},
            {"sidebar:*"}),
        row(p, "Sidebar: a person's books, Nobody Yet",
            {Q("bookOwners"), T("show", "scope=person"), T("show", "scope=nobody"), T("show", "id")},
            {"sidebar:Nobody Yet"}),
        row(p, "Sidebar: a device, Waiting for a Device",
            {Q("deviceBooks"), Q("deviceQueue"), T("show", "scope=on_device"), T("show", "scope=waiting")},
            {"sidebar:Waiting for a Device"}),
        row(p, "Ledger columns Belongs To, Device and Progress", {Q("bookOwners"), Q("deviceBooks")}),
        row(p, "Sidebar: Now Reading", {Q("readingProgress"), T("show", "scope=now_reading")},
            {"sidebar:Now Reading"}),
        row(p, "Ledger column State, reading badges on covers", {Q("readingProgress")}),
        row(p, "Show All and Show Less, in the sidebar and inspector", {D(alreadyLoaded)}, {"* *"}),
        row(p, "Select a book", {T("show", "ids")}),
        row(p, "Search (Ctrl+F)", {T("show", "search"), Q("booksFTS")}),
        row(p, "Sort By", {T("show", "sort")}),
        row(p, "Group By (in the Sort menu): none, author, series", {T("show", "group")}),
        row(p, "Collapse or expand a group", {D("Hides or shows books a group already lists.")}),
        row(p, "Search tokens format: and read, unread, reading", {T("show", "search")}),
        row(p, "Sidebar: a collection", {Q("collections"), T("show", "scope=collection")}, {"sidebar:*"}),
        row(p, "Save… in the search field, File › New Collection from Search (Ctrl+Alt+N), and its sheet",
            {T("library_action", "action=save_collection"), T("library_action", "name"),
             T("library_action", "query")},
            {"Save Search…", "collection field: Name", "collection field: Search", "Save Collection"}),
        row(p, "Collection menu: Edit Collection…, Rename…",
            {T("library_action", "action=edit_collection"), T("library_action", "collection_id"),
             T("library_action", "name")}),
        row(p, "Collection menu: Delete Collection, and its undo (Ctrl+Z)",
            {T("library_action", "action=delete_collection"), T("library_action", "collection_id")}),
        row(p, "Sidebar: Following, and a series in it",
            {Q("followedSeries"), Q("seriesReleases"), T("show", "scope=following"), T("show", "name")},
            {"sidebar:Following", "following:*"}),
        row(p, "Follow or Stop Following a series: group header menu, inspector, the Following place",
            {T("library_action", "action=follow_series"), T("library_action", "action=unfollow_series"),
             T("library_action", "series")}),
        row(p, "Undo Stop Following (Ctrl+Z)",
            {T("library_action", "action=follow_series"), T("library_action", "series")}),
        row(p, "Check Now, in the Following place and Settings",
            {T("library_action", "action=check_releases"), Q("seriesReleases")}),
        row(p, "Following: Show Books, and a find's link", {T("show", "scope=series"), T("show", "name")}),
        row(p, "A new-release notification, and its click", {Q("seriesReleases"), T("show", "scope=following")}),
        row(p, "Covers or Ledger (Ctrl+1, Ctrl+2)", {T("show", "layout")}),
        row(p, "Back and Forward (Ctrl+[, Ctrl+])", {T("show", "go")}),
        row(p, "Show Inspector (Ctrl+Alt+I)", {T("show", "inspector")}),
        row(p, "Add Books… (Ctrl+O, toolbar +, drop on the window)", {T("add_books", "paths")}),
        row(p, "Import Calibre Library… (Ctrl+Shift+I) and its sheet", {T("add_books", "paths")}),
        row(p, "Cancel in a sheet", {D("Closes a sheet without doing anything.")}, {"Cancel"}),
    };
}

// The one group whose rows fill in command, and each command name appears once in it. Rows for an
// undo, or for what the details panel shows, leave it empty even where their place is the Book
// menu.
std::vector<Entry> bookMenu() {
    const std::string m = "Book menu";
    const std::string d = "Book details";
    // A route holds a single argument, so a call that needs several is spread over several routes.
    // Copy to Device lists action=copy_to_device and device_id separately, and both belong to one
    // book_action call. Quick Look has nothing but a reason for its route, yet keeps its command,
    // so that the menu item is still accounted for.
    return {
        row(m, "Open (Return), quick open (Space), Alt-double-click",
            {T("book_action", "action=open"), T("book_action", "how=quick_open"), T("book_action", "how=new_window")},
            {}, "open"),
        row(m, "Show in Folder", {T("book_action", "action=show_in_finder")}, {}, "showInFinder"),
        row(m, "Quick Look (Ctrl+Y): the system preview panel on the selected books' files; arrows step through them",
            {D("Shows the files' previews; an assistant reads the same details with query and opens a book with "
               "book_action.")},
            {}, "quickLook"),
        row(m, "Copy to Device… and its sheet, inspector button",
            {T("book_action", "action=copy_to_device"), T("book_action", "device_id"), T("status")},
            {"copy to: *", "copy: *", "inspector: Copy to Device…"}, "copyToDevice"),
        row(m, "Copying someone else's book: Copy Anyway, Copy Only, Also share",
            {T("book_action", "allow_others"), T("book_action", "give_to_owner")}),
        row(m, "Send to Kindle (Ctrl+Shift+K), the inspector's button; with no address it opens Settings › Devices",
            {T("book_action", "action=send_to_kindle"), S("kindleEmail")}, {"inspector: Send to Kindle"},
            "sendToKindle"),
        row(d, "Kindle by email: the latest try, handed to the mail server or not and why", {Q("kindleSends")}),
        row(m, "Fix Metadata with AI… (mode, threshold)",
            {T("book_action", "action=fix_metadata"), T("book_action", "mode"), T("book_action", "threshold")},
            {"Fix Books"}, "fixMetadata"),
        row(m, "Delete (Delete, Ctrl+Backspace)", {T("book_action", "action=delete")}, {}, "deleteBooks"),
        row(m, "Undo a delete (Ctrl+Z)", {T("book_action", "action=undo_delete")}),
        row(m, "Put Back", {T("book_action", "action=put_back")}, {}, "putBack"),
        row(m, "Mark as Read (Ctrl+Shift+R)", {T("book_action", "action=mark_read")}, {}, "markRead"),
        row(m, "Mark as Reading (Ctrl+Shift+E)", {T("book_action", "action=mark_reading")}, {}, "markReading"),
        row(m, "Mark as Unread (Ctrl+Shift+U)", {T("book_action", "action=mark_unread")}, {}, "markUnread"),
        row(m, "Let Devices Decide", {T("book_action", "action=follow_devices")}, {}, "followDevices"),
        row(d, "Read state: Unread, Reading, Read; Let Devices Decide",
            {T("book_action", "action=mark_unread"), T("book_action", "action=mark_reading"),
             T("book_action", "action=mark_read"), T("book_action", "action=follow_devices")}),
        row(m, "Undo a read state change (Ctrl+Z)", {T("book_action", "action=undo_read_state")}),
        row(m, "Edit Details… (Ctrl+I), the inspector's Edit button", {T("edit_books")}, {"inspector: Edit"},
            "editDetails"),
        row(d,
            "Edit one book: title, authors, sort as, series and number, publisher, published, language, ISBN, tags, "
            "summary; Done (Return), Cancel (Esc)",
            {T("edit_books", "title"), T("edit_books", "authors"), T("edit_books", "author_sort"),
             T("edit_books", "series"), T("edit_books", "series_index"), T("edit_books", "publisher"),
             T("edit_books", "published"), T("edit_books", "language"), T("edit_books", "isbn"),
             T("edit_books", "tags"), T("edit_books", "summary")}),
        row(d, "Edit several books: shared fields; add a tag to all, take one off all",
            {T("edit_books", "add_tags"), T("edit_books", "remove_tags")}),
        row(m, "Undo or redo an edit (Ctrl+Z, Ctrl+Shift+Z), one step however many books", {T("edit_books")}),
    };
}

// Brings together what a book's details say about owners, devices and reading, and one row from
// the File menu about the owners of added books. That row spells its place out because it shares
// it with no other. Showing a fact is a query route and changing it is a tool route, so "Whose it
// is" and "Change owners" are separate rows.
std::vector<Entry> ownersDevicesProgress() {
    const std::string d = "Book details";
    return {
        row(d, "Whose it is", {Q("bookOwners"), Q("people")}),
        row(d, "Change owners",
            {T("book_action", "action=set_owners"), T("book_action", "people"), T("book_action", "change")},
            {"Change owners"}),
        row(d, "Undo owner change", {T("book_action", "action=undo_owner_change"), T("book_action", "batch_id")},
            {"Undo owner change"}),
        row(d, "Devices it is on or waiting for; Don’t Copy",
            {Q("deviceBooks"), Q("deviceQueue"), T("book_action", "action=cancel_waiting_copies")}),
        row(d, "How far each person has read it", {Q("readingProgress")}),
        row(d, "How far you've read it on Amazon, with the date and device", {Q("amazonSync"), Q("amazonTitles")}),
        row("File › Add Books", "Whose added books are", {T("add_books", "owners"), S("newBookOwner")}),
    };
}

// Turning pages and closing go through show with a reader= value, while opening a book elsewhere
// goes through book_action. Open in New Window lists both ways. The place where reading stopped
// has just a query route, so it can be read through this row but not set.
std::vector<Entry> reader() {
    const std::string r = "Reader";
    return {
        row(r, "Back to the library (Esc), close a reader window", {T("show", "reader=close")}),
        row(r, "Open in New Window", {T("show", "reader=detach"), T("book_action", "how=new_window")}),
        row(r, "Next and previous page", {T("show", "reader=next"), T("show", "reader=previous")}),
        row(r, "Open with Default App", {T("book_action", "action=open"), T("book_action", "how=default_app")}),
        row(r, "Where you stopped", {Q("readingPositions")}),
    };
}

// Each decision is one value of review_fix. Accept Changes and Apply Anyway both use
// decision=accept, and the first adds keep_fields for the fields turned down. The two buttons
// therefore share a route, and a route found here doesn't point back to a single row.
std::vector<Entry> aiFixes() {
    const std::string w = "AI Fixes window";
    return {
        row(w, "Open it", {T("show", "window=ai_fixes")}),
        row(w, "Pick a fix; filter All, To Review, Left Alone", {Q("bookFixes")}),
        row(w, "Accept Changes, with fields turned down",
            {T("review_fix", "decision=accept"), T("review_fix", "keep_fields")}),
        row(w, "Apply Anyway", {T("review_fix", "decision=accept")}),
        row(w, "Turn Down", {T("review_fix", "decision=reject")}),
        row(w, "Undo This Fix", {T("review_fix", "decision=undo")}),
    };
}

// Import Anyway is an ordinary add_books call with force added, so the row needs both arguments:
// paths alone is the route of a plain import in the library window.
std::vector<Entry> importHistory() {
    const std::string w = "Import History window";
    return {
        row(w, "Open it", {T("show", "window=import_history")}),
        row(w, "Pick an import; filter All, Added, New Formats, Skipped, Failed", {Q("importEvents")}),
        row(w, "Import Anyway", {T("add_books", "paths"), T("add_books", "force")}),
        row(w, "Show in Folder", {T("book_action", "action=show_in_finder")}),
    };
}

// The places differ from row to row, so they are written in the rows instead of a shared constant.
// Three of the entry points end in calls the window itself uses: selecting by ids, adding by paths
// and searching.
std::vector<Entry> outsideTheWindow() {
    return {
        row("Desktop search", "A desktop search result opens Tomery with that book selected", {T("show", "ids")}),
        row("Services menu", "Add to Tomery, on files in the file manager", {T("add_books", "paths")}),
        row("Services menu", "Search in Tomery, on selected text", {T("show", "search")}),
        row("File manager", "Quick Look on an EPUB: Tomery's preview of its cover and details",
            {D("Drawn by the file manager from the file; an assistant reads the catalog's details with query.")}),
    };
}

// A reason and a tool call can stand in the same row. Sign In Again has both, since signing in is
// left to the person while the state of the account can be read with amazon_status. Code that
// looks for rows without a tool must therefore test all of a row's routes, not just the first.
std::vector<Entry> activityBar() {
    const std::string a = "Activity bar";
    return {
        row(a, "A running, failed or finished job", {Q("jobs"), T("status")}),
        row(a, "Stop", {T("library_action", "action=cancel_job"), T("library_action", "job")}),
        row(a, "Sign In Again… when Amazon ended the session",
            {D("Opens Settings › Devices at the sign-in; only the person signs in."),
             T("library_action", "action=amazon_status")},
            {"Amazon: Sign In Again from Activity"}),
        row(a, "Retry a Send to Kindle whose books didn't reach the mail server",
            {T("library_action", "action=retry_send"), Q("kindleSends")}),
        row(a, "A new device: whose is it?",
            {T("people_and_devices", "action=set_device_owner"), T("show", "window=settings")},
            {"Whose is it?", "whose: *", "whose: Someone Else…"}),
        row(a, "An owner change, and Undo", {Q("ownerBatches"), T("book_action", "action=undo_owner_change")}),
    };
}

// The longest group, in the order of the panes, with each pane's rows kept together. Most rows
// name one setting key. Buttons and pages that act on something name a tool call instead, and the
// actions on people and devices must match the names that people_and_devices accepts.
std::vector<Entry> settings() {
    // Used for rows about the Settings window itself. Rows inside a pane use the longer names
    // below, so looking for the place "Settings" by exact match finds just the first two rows.
    const std::string s = "Settings";
    const std::string files = "Settings › Files";
    const std::string import = "Settings › Import";
    const std::string metadata = "Settings › Metadata";
    const std::string browsing = "Settings › Browsing";
    const std::string people = "Settings › People";
    const std::string devices = "Settings › Devices";
    const std::string backups = "Settings › Backups & Trash";
    const std::string notes = "Settings › Notifications";
    const std::string text = "Settings › Text";
    const std::string page = "Settings › Page";
    const std::string themes = "Settings › Themes";
    const std::string rd = "Settings › Reader";
    // The reason for the Hardcover token row. The Amazon sign-in rows also concern the keyring but
    // give reasons of their own, because there the person has a step to take.
    const std::string keychain = "Kept in the keyring, never in the catalog, so no tool reads or writes it.";
    // A row may need more than one key: a theme has one for light and one for dark, and custom
    // colours have three. Where the value is known only at the time of the call, the argument's
    // name stands alone, as with person_id, backup or expect. Ledger columns is the odd one among
    // the browsing choices, reached by showing the ledger instead of by a setting.
    return {
        row(s, "Choose a pane", {T("show", "window=settings"), T("show", "pane")}),
        row(s, "Back from a person's or device's page", {D("Moves between Settings pages.")}, {"settings: Back"}),
        row(files, "Library location", {S("libraryLocation")}),
        row(files, "Folder pattern", {S("folderStructure")}),
        row(files, "Use only plain letters", {S("asciiFileNames")}),
        row(files, "Shorten names longer than", {S("fileNameLimit")}),
        row(files, "Move Books", {T("library_action", "action=move_books")}),
        row(files, "Keep book files updated", {S("keepFilesUpdated")}),
        row(files, "Write covers into book files", {S("writeCovers")}),
        row(import, "When you already have a book", {S("duplicatePolicy")}),
        row(import, "Match by title and author", {S("matchByTitle")}),
        row(import, "Add books from a folder automatically, and the folder",
            {S("watchFolderEnabled"), S("watchFolder")}, {"Add books from a folder automatically"}),
        row(import, "Main format when a book has several", {S("mainFormatOrder"), Q("bookFiles")}),
        row(import, "Move added originals to the Trash", {S("trashOriginals")}),
        row(import, "Fix poor details with AI", {S("fixOnImport")}),
        row(metadata, "Sort authors by", {S("authorSort")}),
        row(metadata, "Ignore leading articles", {S("titleArticles")}),
        row(metadata, "Show series numbers as", {S("seriesStyle")}),
        row(metadata, "Language for books without one", {S("defaultLanguage")}),
        row(metadata, "When fixes are ready", {S("fixChoice")}),
        row(metadata, "Confidence needed to apply", {S("fixThreshold")}),
        row(browsing, "Open in", {S("newWindowLayout")}),
        row(browsing, "Sort by", {S("newWindowSort")}),
        row(browsing, "Cover size", {S("coverSize")}),
        row(browsing, "Show title and author under covers", {S("coverCaptions")}),
        row(browsing, "Ledger columns", {T("show", "layout=ledger")}),
        row(browsing, "Dates", {S("dateStyle")}),
        row(browsing, "Show reading badges", {S("readingBadges")}),
        row(browsing, "Desktop Search: Show books in desktop search, and how many are there",
            {S("spotlight"), T("library_action", "action=spotlight_status"), Q("spotlightIndex")},
            {"Show books in desktop search"}),
        row(browsing, "Desktop Search: Rebuild Index", {T("library_action", "action=spotlight_rebuild")}),
        row(people, "Everyone, with their books", {Q("people"), Q("bookOwners")}),
        row(people, "Add Person… and its sheet",
            {T("people_and_devices", "action=add_person"), T("people_and_devices", "name")}),
        row(people, "Show Nobody Yet", {T("show", "scope=nobody")}),
        row(people, "New books belong to", {S("newBookOwner")}),
        row(people, "A person's page: name, likes",
            {T("people_and_devices", "action=update_person"), T("people_and_devices", "person_id"),
             T("people_and_devices", "name"), T("people_and_devices", "likes")}),
        row(people, "A person's page: show their books", {T("show", "scope=person"), T("show", "id")}),
        row(people, "Remove a person…",
            {T("destructive_action", "action=remove_person"), T("destructive_action", "person_id")}),
        row(devices, "Your devices, connected or away", {Q("devices"), T("status")}),
        row(devices, "Read progress from the device", {S("deviceReadProgress")}),
        row(devices, "Mark as read at", {S("readThreshold")}),
        row(devices, "Give unassigned books to the device’s owner", {S("deviceAssignOwners")}),
        row(devices, "Copy books waiting for it", {S("deviceCopyQueue")}),
        row(devices, "Eject when copying finishes", {S("deviceEject")}),
        row(devices, "Write Tomery’s details into copied files", {S("deviceWriteDetails")}),
        row(devices, "Name files on the device", {S("deviceFileName")}),
        row(devices, "Send to Kindle by Email: Kindle address, and the note while it is empty", {S("kindleEmail")}),
        row(devices, "Send to Kindle by Email: Send from, Load Mail Accounts…", {S("kindleEmailFrom")}),
        row(devices, "Reading from Amazon: Sync reading from Amazon", {S("amazonSync")}),
        row(devices, "Reading from Amazon: Amazon store", {S("amazonStore")}),
        row(devices, "Reading from Amazon: the account, signed in or expired",
            {T("library_action", "action=amazon_status")}),
        row(devices, "Reading from Amazon: Sign In…, Sign In Again… and the sign-in sheet",
            {D("The person signs in on Amazon's own page; the session goes to the keyring, so no tool reads or "
               "writes it.")},
            {"Amazon: Sign In…", "Amazon: Sign In Again…", "Amazon sign-in: *", "Amazon: Cancel"}),
        row(devices, "Reading from Amazon: the sign-in sheet in a test launch with no fake reader",
            {D("Says the launch can't reach Amazon; nothing to do.")},
            {"Amazon sign-in: This launch can’t reach Amazon."}),
        row(devices, "Reading from Amazon: Sign Out",
            {D("Deletes the session from the keyring; only the person signs in or out.")}, {"Amazon: Sign Out"}),
        row(devices, "Reading from Amazon: last sync and Sync Now",
            {T("library_action", "action=amazon_sync"), Q("amazonSync")}),
        row(devices, "Reading from Amazon: Not matched, Show…, Done", {Q("amazonTitles")}),
        row(devices, "A device's page: Belongs to",
            {T("people_and_devices", "action=set_device_owner"), T("people_and_devices", "person_id")}),
        row(devices, "A device's page: its name",
            {T("people_and_devices", "action=rename_device"), T("people_and_devices", "device_id"),
             T("people_and_devices", "name")}),
        row(devices, "A device's page: waiting books, Stop waiting",
            {Q("deviceQueue"), T("book_action", "action=cancel_waiting_copies")}),
        row(devices, "A device's page: what it held, All, In Tomery, Not in Tomery",
            {Q("deviceBooks"), T("show", "scope=on_device")}),
        row(devices, "A device's page: Show More", {D(alreadyLoaded)}, {"Show More device books"}),
        row(devices, "Forget a device…",
            {T("destructive_action", "action=forget_device"), T("destructive_action", "device_id"),
             T("destructive_action", "name")},
            {"Forget *…"}),
        row(backups, "Back up the catalog every day", {S("backupDaily")}),
        row(backups, "Keep", {S("backupKeep")}),
        row(backups, "Latest backup and the list of backups", {T("status")}),
        row(backups, "Back Up Now", {T("library_action", "action=back_up_now")}),
        row(backups, "Restore… and its sheet",
            {T("destructive_action", "action=restore_backup"), T("destructive_action", "backup")}),
        row(backups, "Deleted books go to", {S("deleteTo")}),
        row(backups, "How many are in Recently Deleted", {Q("books"), T("show", "scope=recently_deleted")}),
        row(backups, "Show Recently Deleted", {T("show", "scope=recently_deleted")}),
        row(backups, "Empty…",
            {T("destructive_action", "action=empty_recently_deleted"), T("destructive_action", "expect")}),
        row(notes, "Import results", {S("importNotice")}),
        row(notes, "Notify when a long job finishes in the background", {S("notifyLongJobs")}),
        row(notes, "Copying to a device finishes", {S("notifyDevice")}),
        row(notes, "Check followed series for new releases", {S("releaseChecks")}),
        row(notes, "A followed series has a new volume", {S("notifyNewReleases")}),
        row(notes, "Hardcover token", {D(keychain)}, {"field: Hardcover token"}),
        row(notes, "A device marks books read, and its Undo", {S("notifyMarkedRead")}),
        row(text, "Book’s own styles", {S("readerOverride")}),
        row(text, "Size, and Larger, Smaller, Actual Size in the reader", {S("readerTextSize")}),
        row(text, "Bolder text", {S("readerBolder")}),
        row(text, "Line spacing", {S("readerLineHeight")}),
        row(text, "Paragraphs", {S("readerParagraphs")}),
        row(text, "First-line indent", {S("readerIndent")}),
        row(text, "Indent the first paragraph", {S("readerIndentFirst")}),
        row(text, "Align text", {S("readerAlign")}),
        row(text, "Hyphenate words", {S("readerHyphens")}),
        row(text, "Font", {S("readerFace")}),
        row(page, "Read in", {S("readerFlow")}),
        row(page, "Columns", {S("readerColumns")}),
        row(page, "Margins", {S("readerMargins")}),
        row(page, "Longest line", {S("readerMeasure")}),
        row(page, "Page turn", {S("readerAnimated")}),
        row(page, "Click the page edges", {S("readerEdgeClicks")}),
        row(page, "Hide the toolbar in full screen", {S("readerHideToolbar")}),
        row(themes, "Match the system’s light and dark appearance", {S("readerMatchSystem")}),
        row(themes, "A theme, for light and for dark", {S("readerLightTheme"), S("readerDarkTheme")}, {"*=*"}),
        row(themes, "Custom colours: Text, Page, Links",
            {S("readerCustomInk"), S("readerCustomPage"), S("readerCustomLink")}),
        row(themes, "Dim pictures on dark themes", {S("readerDimImages")}),
        row(themes, "Invert black-and-white drawings on dark themes", {S("readerInvertDrawings")}),
        row(rd, "Quick Open (Space) in, Open (Return) in", {S("quickOpenApp"), S("openApp")}),
        row(rd, "Show books", {S("readerPlacement")}),
        row(rd, "Show progress as", {S("readerProgress")}),
    };
}

}  // namespace

// The first call builds all nine groups whatever the index, even one out of range, because control
// passes each static in turn. The language runs each of these initialisers once, even when threads
// arrive together. The references returned stay valid until the program ends.
const std::vector<Entry>& ParityInventory::group(std::size_t index) {
    // The number in each name is the group's index, and entries() joins the groups in that order.
    // Moving one changes what an index means to callers, so a new group belongs at the end.
    static const std::vector<Entry> g0 = libraryWindow();
    static const std::vector<Entry> g1 = bookMenu();
    static const std::vector<Entry> g2 = ownersDevicesProgress();
    static const std::vector<Entry> g3 = reader();
    static const std::vector<Entry> g4 = aiFixes();
    static const std::vector<Entry> g5 = importHistory();
    static const std::vector<Entry> g6 = outsideTheWindow();
    static const std::vector<Entry> g7 = activityBar();
    static const std::vector<Entry> g8 = settings();
    // Pointers are stored so that the groups aren't copied. The array's size is groupCount: a
    // tenth pointer without raising the count doesn't compile, but raising the count without
    // adding a pointer does, and leaves a null that the return below would follow. Change the two
    // together.
    static const std::vector<Entry>* const all[groupCount] = {&g0, &g1, &g2, &g3, &g4, &g5, &g6, &g7, &g8};
    // Static because the function returns a reference, and a local empty vector would be gone by
    // the time the caller looked at it.
    static const std::vector<Entry> none;
    // Index 8 gives Settings and 9 gives the empty list. A negative number turned into std::size_t
    // becomes very large and also ends at the empty list. Both branches name existing vectors of
    // the same type, so no temporary copy is made and the reference stays good.
    return index < groupCount ? *all[index] : none;
}

// The rows here are copies of those in the groups. They are equal in content but have other
// addresses, so a pointer to a row from group() can't be used to find it in this list.
const std::vector<Entry>& ParityInventory::entries() {
    // The lambda is called on the spot, which lets the joining happen inside the static's
    // initialiser: it runs once, and a second thread waits for the finished list instead of seeing
    // half of it.
    static const std::vector<Entry> list = [] {
        std::vector<Entry> joined;
        for (std::size_t i = 0; i < groupCount; ++i) {
            const auto& part = group(i);
            // Adding at the end keeps the order, so the first row of group 1 lands at index
            // group(0).size(). An empty group would add nothing and shift nothing.
            joined.insert(joined.end(), part.begin(), part.end());
        }
        return joined;
    }();
    return list;
}

}  // namespace tomery::assistant
