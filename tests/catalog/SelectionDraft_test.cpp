// Several books' draft: Mixed fields stay unless something is typed, shared fields change only when they differ,
// and tags are taken off or put on all books.
#include "Catalog/Records/SelectionDraft.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tomery::catalog;

namespace {

// Has one field of each kind the draft must tell apart: shared with a value, shared but empty
// (published), and Mixed (series and language).
SharedDetails sampleShared() {
    SharedDetails shared;
    shared.count = 12;
    shared.authors = SharedDetails::Value::same("Jane Doe");
    shared.series = SharedDetails::Value::mixed();
    shared.publisher = SharedDetails::Value::same("Northwind");
    shared.published = SharedDetails::Value::same();
    shared.language = SharedDetails::Value::mixed();
    shared.tags = {{"Fantasy", 3}, {"Maps", 2}};
    shared.tagCount = 2;
    return shared;
}

}  // namespace

TEST(SelectionDraft, StartsFromTheSharedDetails) {
    // Mixed and shared empty fields both start as empty text, so the draft's text alone can't tell
    // them apart; the shared details are needed for that.
    const SelectionDraft draft(sampleShared());
    EXPECT_EQ(draft.authors, "Jane Doe");
    EXPECT_EQ(draft.series, "");
    EXPECT_EQ(draft.publisher, "Northwind");
    EXPECT_EQ(draft.published, "");
    EXPECT_EQ(draft.language, "");
    EXPECT_TRUE(draft.removed.empty());
    EXPECT_TRUE(draft.added.empty());
    EXPECT_EQ(SelectionDraft(), SelectionDraft(SharedDetails::empty()));
}

TEST(SelectionDraft, EditNamesOnlyWhatChanged) {
    struct Case {
        const char* name;
        // Plays the user's input on a draft made from the sample.
        std::function<void(SelectionDraft&)> type;
        // Sets only the fields the edit should name, starting from a default edit, so everything
        // else must remain unset.
        std::function<void(DetailsEdit&)> expected;
    };
    using S = std::optional<std::string>;
    // An unset optional leaves a field alone, while S("") clears it on all books. Blank input in a
    // Mixed field counts as nothing typed, yet in a shared field even one trailing space is a
    // change.
    const std::vector<Case> cases = {
        {"untouched", [](SelectionDraft&) {}, [](DetailsEdit&) {}},
        {"a Mixed field of spaces", [](SelectionDraft& d) { d.series = "  \t "; }, [](DetailsEdit&) {}},
        {"a Mixed field typed", [](SelectionDraft& d) { d.series = "Harbour Tales"; },
         [](DetailsEdit& e) { e.series = S("Harbour Tales"); }},
        {"a shared field emptied", [](SelectionDraft& d) { d.publisher = ""; },
         [](DetailsEdit& e) { e.publisher = S(""); }},
        {"a trailing space counts", [](SelectionDraft& d) { d.publisher = "Northwind "; },
         [](DetailsEdit& e) { e.publisher = S("Northwind "); }},
        {"a shared empty field left empty", [](SelectionDraft& d) { d.published = ""; }, [](DetailsEdit&) {}},
        {"authors read as names", [](SelectionDraft& d) { d.authors = "Jane Doe & John Roe"; },
         [](DetailsEdit& e) { e.authors = std::vector<std::string>{"Jane Doe", "John Roe"}; }},
        {"removeTags sorted", [](SelectionDraft& d) {
             // Toggled in reverse order to show that the result is sorted, not kept in order of
             // clicks.
             d.toggleRemoved("Maps");
             d.toggleRemoved("Fantasy");
         },
         [](DetailsEdit& e) { e.removeTags = {"Fantasy", "Maps"}; }},
        {"a removal taken back", [](SelectionDraft& d) {
             d.toggleRemoved("Maps");
             d.toggleRemoved("Maps");
         },
         [](DetailsEdit&) {}},
        {"typed tags", [](SelectionDraft& d) {
             // Typed text is split at commas and trimmed, and a repeat is dropped. The later SCIFI
             // is a repeat too, since case is ignored and the first spelling stays.
             d.newTag = "scifi, Space , scifi";
             d.addTypedTags();
             d.newTag = "SCIFI";
             d.addTypedTags();
         },
         [](DetailsEdit& e) { e.addTags = {"scifi", "Space"}; }},
        {"adding takes back a removal", [](SelectionDraft& d) {
             // Adding matches the removal in spite of the different case: Fantasy is no longer
             // taken off, and the tag is added as typed.
             d.toggleRemoved("Fantasy");
             d.newTag = "fantasy";
             d.addTypedTags();
         },
         [](DetailsEdit& e) { e.addTags = {"fantasy"}; }},
        {"an added tag dropped", [](SelectionDraft& d) {
             d.newTag = "Space, Maps";
             d.addTypedTags();
             d.dropAdded("Space");
         },
         [](DetailsEdit& e) { e.addTags = {"Maps"}; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SelectionDraft draft(sampleShared());
        c.type(draft);
        DetailsEdit expected;
        c.expected(expected);
        EXPECT_EQ(draft.detailsEdit(), expected);
        // Holds for the cases that typed tags as well, because addTypedTags empties the input once
        // it has taken the tags over.
        EXPECT_EQ(draft.newTag, "");
    }
}
