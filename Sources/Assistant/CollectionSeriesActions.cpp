/*
 * Carries out the collection and followed-series actions, which the caller names by string,
 * through the stores in services. Each entry point refuses first when a service it needs is
 * absent, then reads the arguments, calls the store and answers with JSON. The last action in each
 * isn't compared by name: whatever matched nothing earlier falls through to it, so the caller must
 * pass only known names. check_releases hands its work to the task group and answers without the
 * outcome.
 */
#include "Assistant/CollectionSeriesActions.hpp"

#include "Assistant/ChangeReplies.hpp"
#include "Catalog/Queries/BookFilter.hpp"
#include "Catalog/Queries/LibraryQueries.hpp"
#include "Catalog/Stores/CollectionStore.hpp"
#include "Catalog/Stores/SeriesFollowStore.hpp"
#include "LibraryFS/Engine/NotificationPolicy.hpp"
#include "LibraryFS/Engine/ReleaseSetup.hpp"
#include "Metadata/WallClock.hpp"

namespace tomery::assistant {

std::expected<JSON, ToolFailure> collectionJSON(std::int64_t id, const std::string& name, const std::string& query,
                                                const AssistantServices& services) {
    catalog::BookFilter filter;
    filter.scope = catalog::BookFilter::Scope::collection(id);
    // The result is a pair, and only its first value goes into the answer, as booksListed.
    auto shown = services.queries->countShown(filter, {});
    if (!shown) return std::unexpected(failureOf(shown.error()));
    return JSON::object({{"id", id}, {"name", name}, {"query", query}, {"booksListed", shown->first}});
}

std::expected<JSON, ToolFailure> collectionAction(std::string_view action, const Arguments& arguments,
                                                  const AssistantServices& services) {
    if (!services.collections) return std::unexpected(notAvailable("Collections", true));
    const auto& store = *services.collections;
    if (action == "save_collection") {
        auto name = arguments.requiredString("name");
        if (!name) return std::unexpected(name.error());
        auto query = arguments.requiredString("query");
        if (!query) return std::unexpected(query.error());
        auto made = store.create(*name, *query);
        if (!made) return std::unexpected(failureOf(made.error()));
        // The answer is built from what create returned, not from the arguments.
        auto saved = collectionJSON(made->id, made->name, made->query, services);
        if (!saved) return std::unexpected(saved.error());
        return JSON::object({{"saved", *saved}});
    }
    // Editing and deleting both need the id, so it is read once, ahead of the branch.
    auto id = arguments.requiredInteger("collection_id");
    if (!id) return std::unexpected(id.error());
    if (action == "edit_collection") {
        auto name = arguments.string("name");
        if (!name) return std::unexpected(name.error());
        auto query = arguments.string("query");
        if (!query) return std::unexpected(query.error());
        // Either may be absent and then goes to the store as an empty optional; a call with
        // neither is refused before the store is touched.
        if (!*name && !*query) return std::unexpected(ToolFailure{"edit_collection needs name, query or both."});
        // change hands back the former name and query, which the answer gives under "was" so that
        // the edit can be reversed by hand. The new values need the second read below.
        auto was = store.change(*id, *name, *query);
        if (!was) return std::unexpected(failureOf(was.error()));
        auto now = store.collection(*id);
        if (!now) return std::unexpected(failureOf(now.error()));
        // The outer result tells of a failed read. An empty inner one means the collection is no
        // longer there, for instance because it was removed between the change and this read.
        if (!*now) return std::unexpected(failureOf(catalog::CollectionError::notFound(*id)));
        auto edited = collectionJSON((*now)->id, (*now)->name, (*now)->query, services);
        if (!edited) return std::unexpected(edited.error());
        return JSON::object(
            {{"edited", *edited}, {"was", JSON::object({{"name", was->name}, {"query", was->query}})}});
    }
    // Any action other than the two above ends here and deletes. The removed collection's name and
    // query go into the answer, which is enough to save it again.
    auto removed = store.remove(*id);
    if (!removed) return std::unexpected(failureOf(removed.error()));
    return JSON::object(
        {{"deleted", JSON::object({{"id", removed->id}, {"name", removed->name}, {"query", removed->query}})}});
}

std::expected<JSON, ToolFailure> followAction(std::string_view action, const Arguments& arguments,
                                              const AssistantServices& services) {
    // Both services are required for all three actions, although following and unfollowing use
    // only the store.
    if (!services.following || !services.releases) return std::unexpected(notAvailable("Following series"));
    const auto& store = *services.following;
    if (action == "follow_series") {
        auto series = arguments.requiredString("series");
        if (!series) return std::unexpected(series.error());
        auto followed = store.follow(*series, metadata::secondsNow());
        if (!followed) return std::unexpected(failureOf(followed.error()));
        return JSON::object({{"following", JSON::object({{"id", followed->id},
                                                         {"name", followed->name},
                                                         {"author", followed->author}})}});
    }
    if (action == "unfollow_series") {
        auto series = arguments.requiredString("series");
        if (!series) return std::unexpected(series.error());
        auto unfollowed = store.unfollow(*series);
        if (!unfollowed) return std::unexpected(failureOf(unfollowed.error()));
        // Labels of the releases that came back with the unfollowed series; the array is empty
        // when there were none.
        JSON::Array labels;
        for (const auto& release : unfollowed->releases) labels.emplace_back(release.label());
        return JSON::object({{"unfollowed", unfollowed->series.name}, {"forgot", JSON(std::move(labels))}});
    }
    auto series = arguments.string("series");
    if (!series) return std::unexpected(series.error());
    // A named series must already be followed. That is checked here because the task's outcome
    // never reaches this answer. Without a name, an empty optional goes on to checkNow.
    if (*series) {
        auto followed = store.followedSeries(**series);
        if (!followed) return std::unexpected(failureOf(followed.error()));
        if (!*followed) return std::unexpected(failureOf(catalog::SeriesFollowError::notFollowed(**series)));
    }
    if (!services.releases->hasSource()) return std::unexpected(ToolFailure{"This launch has no release source."});
    // The lambda captures copies, not references, because it may run after this call has returned
    // and its arguments are gone.
    services.tasks->start("check_releases", [releases = services.releases, series = *series](std::stop_token) {
        releases->checkNow(series);
    });
    // The job is given by its title, since no job id is known at this point.
    return JSON::object(
        {{"started", true}, {"job", libraryfs::NotificationPolicy::releaseCheckJobTitle}});
}

}  // namespace tomery::assistant
