/*
 * Turns one call of the tool into one operation on the library's services and answers with a JSON
 * object or a ToolFailure. The closure in `libraryActionTool` passes the arguments to `run`, which
 * reads the action's name and hands over to one handler. A handler that depends on an optional
 * service checks its pointer first, then reads its own arguments, then calls the service. Backups
 * and book moves are handed to `services.tasks` and answered before their outcome is known, while
 * the status actions read state and map it to JSON. The names in `LibraryActions::names` feed the
 * schema and the refusal of an unknown action, but `run` spells them again, so a new action has to
 * be added in both places.
 */
#include "Assistant/LibraryActionTool.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Assistant/CollectionSeriesActions.hpp"
#include "Assistant/Schema.hpp"
#include "Assistant/SendToKindleAction.hpp"
#include "Catalog/Settings/AmazonStore.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "Catalog/Stores/AmazonSyncStore.hpp"
#include "Catalog/Stores/BackupStore.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Engine/AmazonSetup.hpp"
#include "LibraryFS/Engine/KindleEmailSending.hpp"
#include "LibraryFS/Engine/SpotlightSetup.hpp"
#include "LibraryFS/Files/LibraryFiles.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

namespace tomery::assistant {

namespace {

// Adjacent literals are joined with nothing between them, so a piece that breaks off in
// mid-sentence carries its own trailing space. The text promises what the handlers below do and
// reply, so it has to change along with them.
const char* const description =
    "cancel_job: stops a running job (job), as its stop button in Activity does. back_up_now: backs up the catalog, "
    "as Settings \u203A Backups & Trash does. move_books: puts file settings waiting for Move Books in effect and "
    "moves every book to match (status says whether any are waiting). Those two run as jobs. save_collection: saves "
    "query (the search field's syntax) as a smart collection called name, in the sidebar under Collections, as "
    "Save\u2026 does; its books are whatever the search finds, now and later. edit_collection: changes "
    "collection_id's name, query or both. delete_collection: deletes collection_id (books are untouched); the reply "
    "holds its name and query, so save_collection puts it back. follow_series: follows series (books.seriesName "
    "exactly), as Follow on a series does; Tomery then checks for volumes after the highest one you have, four times "
    "a day. unfollow_series: stops following it and forgets its finds (the reply holds them; follow_series again "
    "starts afresh). check_releases: Check Now, for series or every followed one, as a job; finds are in "
    "seriesReleases. retry_send: Retry on a failed Send to Kindle job (job), as the activity bar does: sends again, "
    "as a new job, the books whose try in it failed (kindleSends.state 2); refused books aren't retried. "
    "amazon_sync: Sync Now in Settings \u203A Devices \u203A Reading from Amazon: reads progress from the Amazon "
    "account Tomery is signed in to, as a job; read-only at Amazon. Refused when not signed in, or when the session "
    "expired (only the person can sign in, in Settings). amazon_status: the session (signed out, signed in, "
    "expired), the last sync and its error, the next try, counts, and the titles that matched no book or more than "
    "one; the details are in amazonTitles and amazonSync. The sign-in itself is kept in the keyring and never "
    "shown. spotlight_status: whether Tomery's books are in desktop search (setting spotlight), how many, when the index "
    "last caught up, how many books wait to be indexed again (spotlightQueue) and the last error; with count, also "
    "how many items desktop search itself answers a query with (slow on a big library). spotlight_rebuild: Rebuild Index "
    "in Settings \u203A Browsing: empties Tomery's desktop search index and adds every book again, as a job.";

// The schema requires "action" alone, because the other arguments depend on which action is
// called; the handlers enforce theirs, as `cancelJob` does with `requiredInteger`. The properties
// go through `JSON::object`, so a property name used twice here would stop the program when the
// tool is built.
JSON inputSchema() {
    const std::vector<std::string> actions(LibraryActions::names.begin(), LibraryActions::names.end());
    return Schema::object(
        JSON::object(
            {{"action", Schema::string("cancel_job, back_up_now, move_books, save_collection, edit_collection, "
                                       "delete_collection, follow_series, unfollow_series, check_releases, "
                                       "retry_send, amazon_sync, amazon_status, spotlight_status or "
                                       "spotlight_rebuild.",
                                       actions)},
             {"job", Schema::integer("For cancel_job and retry_send: the job's id, from status or jobs.")},
             {"count", Schema::boolean("For spotlight_status: also ask desktop search how many of Tomery's items it "
                                       "holds.")},
             {"collection_id", Schema::integer("For edit_collection and delete_collection: collections.id.")},
             {"series", Schema::string("For follow_series and unfollow_series, and optionally check_releases: the "
                                       "series' name, as books.seriesName has it.")},
             {"name", Schema::string("For save_collection and edit_collection: the collection's name, unique in any "
                                     "case.")},
             {"query", Schema::string("For save_collection and edit_collection: the search, as typed in the search "
                                      "field: words, author: series: tag: title: publisher: owner: format:, and "
                                      "read, unread, reading.")}}),
        {"action"});
}

// Keeps the key in the reply when there is no time: absent becomes null. The test is for presence,
// not for the number, so 0 seconds is still written as a time.
JSON optionalTime(const std::optional<double>& seconds) { return seconds ? JSON(utcTimeText(*seconds)) : JSON(); }

// The default branch takes every state other than the two named, so a state added to the enum
// would be reported as "expired" until it gets a case of its own.
std::string_view sessionWord(catalog::AmazonSession session) {
    switch (session) {
    case catalog::AmazonSession::signedOut:
        return "signed out";
    case catalog::AmazonSession::signedIn:
        return "signed in";
    default:
        return "expired";
    }
}

// Looks the store up in the setting's own table of values and texts, so the reply uses the same
// word as the setting.
std::string_view storeText(catalog::AmazonStore store) {
    for (const auto& [value, text] : catalog::SettingEnum<catalog::AmazonStore>::cases)
        if (value == store) return text;
    // Reached when the table has no row for the value.
    return "com";
}

// The reply says "stopping", not stopped: it is sent as soon as `cancel` returns, without looking
// at whether the job has ended.
std::expected<JSON, ToolFailure> cancelJob(const Arguments& arguments, const AssistantServices& services) {
    auto job = arguments.requiredInteger("job");
    if (!job) return std::unexpected(job.error());
    // Asked before cancelling so that an id that can't be stopped gets a refusal naming it: for
    // 12, "Job 12 isn't running, or can't be stopped."
    if (!services.jobs->canCancel(*job))
        return std::unexpected(ToolFailure{fmt::format("Job {} isn't running, or can't be stopped.", *job)});
    services.jobs->cancel(*job);
    return JSON::object({{"stopping", *job}});
}

// The task captures its own copy of the backups pointer instead of the `services` reference, since
// it can still be running after this call has returned. "started" therefore says that the task was
// handed over, not that the backup succeeded.
std::expected<JSON, ToolFailure> backUpNow(const AssistantServices& services) {
    if (!services.backups) return std::unexpected(notAvailable("Backups", true));
    services.tasks->start("back_up_now", [backups = services.backups](std::stop_token) { backups->backUp(); });
    // Here "job" is a title to recognise the job by, not the number that cancel_job takes.
    return JSON::object({{"started", true}, {"job", catalog::BackupStore::jobTitle}});
}

// The settings are read before anything starts, so a failed read is reported and no book is moved.
std::expected<JSON, ToolFailure> moveBooks(const AssistantServices& services) {
    if (!services.files) return std::unexpected(notAvailable("Moving books"));
    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    // Either reason is enough to start: staged settings not yet in effect, or a move still waiting
    // although no setting is pending. When neither holds, the reply is a success with "started"
    // false, because there being nothing to do isn't an error.
    if (!settings->hasPendingChanges() && !services.files->moveWaiting())
        return JSON::object({{"started", false}, {"note", "No file settings are waiting for Move Books."}});
    services.tasks->start("move_books", [files = services.files](std::stop_token) { files->moveBooks(); });
    return JSON::object({{"started", true}, {"job", "Moving your library"}});
}

// Sends through the mail service's own `retry`, which decides what in the job can be sent again;
// this function only translates the outcome.
std::expected<JSON, ToolFailure> retrySend(const Arguments& arguments, const AssistantServices& services) {
    if (!services.kindleMail) return std::unexpected(notAvailable("Sending by email"));
    auto job = arguments.requiredInteger("job");
    if (!job) return std::unexpected(job.error());
    auto started = services.kindleMail->retry(*job);
    if (!started) {
        // The error holds one of two things. When `failure()` gives a pointer, its description is
        // put after the job's id and the format adds the closing period; when it gives null, the
        // error is turned into a reply by `failureOf`, like the store errors elsewhere in this
        // file.
        if (const auto* failure = started.error().failure())
            return std::unexpected(ToolFailure{fmt::format("Job {}: {}.", *job, failure->description())});
        return std::unexpected(failureOf(started.error()));
    }
    return kindleSendReply(*started);
}

// The outcome arrives as a kind, not as an error, and is sorted here: a sync already under way is
// a success with "started" false, while a missing sign-in or reader is a ToolFailure.
std::expected<JSON, ToolFailure> amazonSync(const AssistantServices& services) {
    using Kind = libraryfs::AmazonSyncStarted::Kind;
    if (!services.amazon) return std::unexpected(notAvailable("Reading from Amazon"));
    const auto started = services.amazon->runAndWait();
    switch (started.kind) {
    case Kind::started:
        return JSON::object({{"started", true}, {"job", started.job}});
    case Kind::alreadyRunning:
        return JSON::object({{"started", false}, {"note", "A sync from Amazon is already running."}});
    case Kind::notSignedIn:
        return std::unexpected(ToolFailure{
            "Tomery isn't signed in to Amazon, or the session expired. Only the person can sign in: Settings \u203A "
            "Devices \u203A Reading from Amazon."});
    // Leaves the switch for the refusal after it, which also gives the function a return value for
    // a kind that has no case.
    case Kind::noReader:
        break;
    }
    return std::unexpected(ToolFailure{"This launch can't reach Amazon."});
}

// Makes three separate reads (status, settings, titles), and the first that fails ends the call,
// so a reply is never partly filled. The counts come from the status and the list from the titles,
// so they aren't one snapshot.
std::expected<JSON, ToolFailure> amazonStatus(const AssistantServices& services) {
    if (!services.amazonTitles) return std::unexpected(notAvailable("Reading from Amazon"));
    auto status = services.amazonTitles->status();
    if (!status) return std::unexpected(failureOf(status.error()));
    auto settings = services.settings->settings();
    if (!settings) return std::unexpected(failureOf(settings.error()));
    auto titles = services.amazonTitles->titles();
    if (!titles) return std::unexpected(failureOf(titles.error()));
    JSON::Array unmatched;
    // The list isn't filtered here: "notMatched" holds one entry for each title that `titles()`
    // returns, in the same order.
    for (const auto& title : *titles) unmatched.push_back(unmatchedTitleJSON(title));
    // "on" is the setting and "session" the sign-in. They are independent, so a reply can say on
    // while signed out.
    return JSON::object({{"on", settings->value(catalog::SettingKeys::amazonSync())},
                         {"store", storeText(settings->value(catalog::SettingKeys::amazonStore()))},
                         {"session", sessionWord(status->session)},
                         {"sessionChangedAt", optionalTime(status->sessionChangedAt)},
                         {"lastSyncAt", optionalTime(status->lastSyncAt)},
                         {"lastError", status->lastError ? JSON(*status->lastError) : JSON()},
                         {"nextSyncAt", optionalTime(status->nextSyncAt)},
                         {"titles", status->titles},
                         {"matched", status->matched},
                         {"updated", status->updated},
                         {"notMatched", JSON(std::move(unmatched))}});
}

// Counting is opt-in because asking desktop search itself can be slow; without it the status comes
// back with no count.
std::expected<JSON, ToolFailure> spotlightStatus(const Arguments& arguments, const AssistantServices& services) {
    if (!services.spotlight) return std::unexpected(notAvailable("Desktop search"));
    auto count = arguments.boolean("count");
    // This tests whether the argument could be read, not whether it is true. An absent "count"
    // passes and becomes false in the next statement.
    if (!count) return std::unexpected(count.error());
    const auto status = services.spotlight->status(count->value_or(false));
    const auto& state = status.state;
    // "built" depends on whether the index state has a token, not on the number of books, so an
    // index of an empty library can be built with 0 books. "inSpotlight" is null when no count was
    // made, which keeps it apart from a count of 0.
    return JSON::object({{"on", status.on},
                         {"available", status.available},
                         {"built", state.token.has_value()},
                         {"books", state.books},
                         {"queued", status.queued},
                         {"indexedAt", optionalTime(state.indexedAt)},
                         {"lastError", state.lastError ? JSON(*state.lastError) : JSON()},
                         {"inSpotlight", status.counted ? JSON(*status.counted) : JSON()}});
}

// A setting that is off and an index that is unavailable are both refusals, but with separate
// texts, because the first can be changed through the spotlight setting and the second can't in
// this launch.
std::expected<JSON, ToolFailure> spotlightRebuild(const AssistantServices& services) {
    using Kind = libraryfs::SpotlightIndexer::Rebuild::Kind;
    if (!services.spotlight) return std::unexpected(notAvailable("Desktop search"));
    const auto rebuild = services.spotlight->rebuild();
    switch (rebuild.kind) {
    case Kind::started:
        return JSON::object({{"started", true}, {"job", rebuild.job}});
    case Kind::off:
        return std::unexpected(
            ToolFailure{"Tomery's books are kept out of desktop search: the spotlight setting is off."});
    case Kind::unavailable:
        break;
    }
    return std::unexpected(ToolFailure{"This launch has no desktop search index."});
}

// Names are compared exactly, case included, so "Back_Up_Now" is refused as unknown. An action
// reaches its handler before its other arguments are looked at; a missing job id is thus reported
// by the handler, not here.
std::expected<JSON, ToolFailure> run(const Arguments& arguments, const AssistantServices& services) {
    auto action = arguments.requiredString("action");
    if (!action) return std::unexpected(action.error());
    const std::string& name = *action;
    if (name == "cancel_job") return cancelJob(arguments, services);
    if (name == "back_up_now") return backUpNow(services);
    if (name == "move_books") return moveBooks(services);
    // The name goes along because one function serves three actions; the same holds for the series
    // actions below.
    if (name == "save_collection" || name == "edit_collection" || name == "delete_collection")
        return collectionAction(name, arguments, services);
    if (name == "follow_series" || name == "unfollow_series" || name == "check_releases")
        return followAction(name, arguments, services);
    if (name == "retry_send") return retrySend(arguments, services);
    if (name == "amazon_sync") return amazonSync(services);
    if (name == "amazon_status") return amazonStatus(services);
    if (name == "spotlight_status") return spotlightStatus(arguments, services);
    if (name == "spotlight_rebuild") return spotlightRebuild(services);
    // The refusal lists every valid name, so that a caller can correct itself without reading the
    // schema again.
    return std::unexpected(ToolFailure{
        fmt::format("Unknown action \u201C{}\u201D: {}.", name, fmt::join(LibraryActions::names, ", "))});
}

}  // namespace

// Every match other than ambiguous gets "no book fits", a matched title included, so callers
// should pass titles that have no single match.
JSON unmatchedTitleJSON(const catalog::AmazonTitle& title) {
    return JSON::object({{"asin", title.asin},
                         {"title", title.title},
                         {"author", title.author},
                         {"why", title.match == catalog::AmazonMatch::ambiguous ? "more than one book fits"
                                                                                 : "no book fits"}});
}

// The flags below describe the tool as a whole, so they follow its strongest actions:
// delete_collection removes something and amazon_sync reaches outside, although the status actions
// only read.
Tool libraryActionTool(const AssistantServices& services) {
    Tool tool;
    tool.name = "library_action";
    tool.title = "Library actions";
    tool.description = description;
    tool.input = inputSchema();
    tool.readOnly = false;
    tool.destructive = true;
    tool.idempotent = false;
    tool.openWorld = true;
    // `services` is captured by value, so the tool stays usable after the caller's reference is
    // gone.
    tool.run = [services](const Arguments& arguments) { return run(arguments, services); };
    return tool;
}

}  // namespace tomery::assistant
