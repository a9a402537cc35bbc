// Undoable edits: one named step per edit, undo and redo run in the order given on the receipts of the steps before
// them, a write without an undo stack, and a write that fails leaves nothing to undo.
#include "InspectorTestSupport.hpp"

#include "Tomery/Inspector/BookEditing.hpp"

#include "LibraryFS/Files/BookEditor.hpp"

using namespace tomery::app;
using tomery::catalog::DetailsEdit;
using apptest::waitUntil;

namespace {

// Applies edits of book details and checks both the undo stack and the stored books.
// applyUndoably() pushes its step at once, while the write runs on the workers and lands later, so
// tests read the stack straight away but wait for the catalog or a callback. An undo or redo given
// in the meantime queues behind the steps before it. The books' detail versions, the failure text
// and the receipt are the signs that a write has ended.
class BookEditingTest : public apptest::InspectorTest {
protected:
    BookEditing::Context context() {
        return {engine->editor(), workers, std::make_shared<tomery::platform::GuiExecutor>()};
    }
    // Sets the publisher alone, so a test can follow an edit by looking at one column.
    static DetailsEdit publisher(std::string name) {
        DetailsEdit edit;
        edit.publisher = std::optional<std::string>(std::move(name));
        return edit;
    }
    std::optional<std::string> publisherOf(std::int64_t id) { return stored(id).publisher; }
    QUndoStack stack;
};

}  // namespace

TEST_F(BookEditingTest, NamesTheStepByItsBookCount) {
    const std::vector<std::pair<std::size_t, QString>> cases = {
        {1, "Edit Details"}, {2, "Edit 2 Books"}, {1000, "Edit 1,000 Books"}, {1234, "Edit 1,234 Books"}};
    for (const auto& [count, name] : cases) EXPECT_EQ(BookEditing::actionName(count), name) << count;
}

TEST_F(BookEditingTest, UndoAndRedoFollowTheWriteInOrder) {
    auto first = details("One");
    first.publisher = "Before";
    const auto ids = addBooks({first, details("Two")});
    // Each write that changes the book raises this number, so it tells how many steps have landed,
    // which the publisher's value can't: it is the same after either undo.
    const auto version = stored(ids[1]).detailsVersion;
    BookEditing::applyUndoably(publisher("After"), ids, context(), &stack);
    ASSERT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.undoText(), "Edit 2 Books");
    // Given before the write has landed: each waits for the step before it.
    stack.undo();
    stack.redo();
    stack.undo();
    // The write, undo, redo and undo make four changes. Waiting for the old publisher instead
    // could end before the write had even begun.
    ASSERT_TRUE(waitUntil([&] { return stored(ids[1]).detailsVersion >= version + 4; }));
    EXPECT_EQ(publisherOf(ids[0]), "Before");
    // This book had no publisher, and undoing brings back that absence, not an empty text.
    EXPECT_EQ(publisherOf(ids[1]), std::nullopt);
    stack.redo();
    ASSERT_TRUE(waitUntil([&] { return stored(ids[1]).detailsVersion >= version + 5; }));
    EXPECT_EQ(publisherOf(ids[0]), "After");
    EXPECT_EQ(publisherOf(ids[1]), "After");
    EXPECT_EQ(stack.count(), 1);
}

TEST_F(BookEditingTest, WithoutAnUndoStackTheEditIsWrittenAlone) {
    const auto id = addBooks({details("One")}).at(0);
    BookEditing::applyUndoably(publisher("Alone"), {id}, context(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return publisherOf(id) == "Alone"; }));
    EXPECT_EQ(stack.count(), 0);
}

TEST_F(BookEditingTest, AFailedWriteLeavesNothingToUndo) {
    const auto ids = addBooks({details("One"), details("Two")});
    // Comes after the books are added, since adding them needs the writes that are refused from
    // here on.
    refuseBookWrites();
    std::optional<std::string> failure;
    // An earlier step stays; only the failed one goes.
    stack.push(new QUndoCommand("Earlier"));
    BookEditing::applyUndoably(publisher("Never"), ids, context(), &stack,
                               [&](const std::string& description) { failure = description; });
    // The step is on the stack before its write has had a chance to fail.
    EXPECT_EQ(stack.count(), 2);
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }));
    EXPECT_NE(failure->find("the catalog refused"), std::string::npos);
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.undoText(), "Earlier");
    EXPECT_EQ(publisherOf(ids[0]), std::nullopt);

    // Undone before the failure arrived: the stack drops the step when it next reaches it.
    failure.reset();
    BookEditing::applyUndoably(publisher("Never"), ids, context(), &stack,
                               [&](const std::string& description) { failure = description; });
    stack.undo();
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }));
    // The undo left the failed step just ahead of the stack's position, so the redo is what
    // reaches it and makes it go.
    stack.redo();
    EXPECT_EQ(stack.count(), 1);
    EXPECT_EQ(stack.undoText(), "Earlier");
}

TEST_F(BookEditingTest, AWriteFailingPartWayStaysUndoable) {
    std::vector<tomery::metadata::BookMetadata> list;
    for (int i = 0; i < 450; ++i) list.push_back(details(fmt::format("Book {}", i)));
    const auto ids = addBooks(list);
    // The books go in chunks: the one holding book 420 fails, those before it stay written.
    seed({fmt::format("CREATE TRIGGER \"refuse\" BEFORE UPDATE OF \"publisher\" ON \"books\" WHEN new.\"id\" = {} "
                      "BEGIN SELECT RAISE(ABORT, 'the catalog refused'); END",
                      ids[420])});
    std::optional<std::string> failure;
    BookEditing::applyUndoably(publisher("Half"), ids, context(), &stack,
                               [&](const std::string& description) { failure = description; });
    // Counts the books that hold the new value. A failed read gives -1, so it can't be mistaken
    // for the 0 that the undo is waited on to reach.
    const auto halves = [&] {
        auto count = engine->database()->read([](tomery::catalog::Connection& c) {
            return c.fetchValue<std::int64_t>("SELECT count(*) FROM \"books\" WHERE \"publisher\" = 'Half'");
        });
        return count && *count ? **count : -1;
    };
    ASSERT_TRUE(waitUntil([&] { return failure.has_value(); }));
    EXPECT_NE(failure->find("the catalog refused"), std::string::npos);
    // How many books were written depends on the size of the chunks, so the number is remembered
    // and not fixed here.
    const auto written = halves();
    ASSERT_GT(written, 0);
    EXPECT_EQ(publisherOf(ids[449]), std::nullopt);
    ASSERT_EQ(stack.count(), 1) << "what was written can be undone";
    // The name keeps the number of books the edit was asked for, though fewer were written.
    EXPECT_EQ(stack.undoText(), "Edit 450 Books");
    stack.undo();
    ASSERT_TRUE(waitUntil([&] { return halves() == 0; }));
    stack.redo();
    // The trigger is still in place, so a redo that tried all 450 books would be refused again.
    // Reaching the same count shows that it keeps to the books written before.
    ASSERT_TRUE(waitUntil([&] { return halves() == written; }));
}

TEST_F(BookEditingTest, TheWritesReceiptIsToldOnceWithTheBooksItChanged) {
    auto already = details("One");
    // This book already has the value the edit sets, so only the other one may appear in the
    // receipt.
    already.publisher = "Same";
    const auto ids = addBooks({already, details("Two")});
    std::vector<tomery::catalog::EditReceipt> told;
    BookEditing::applyUndoably(publisher("Same"), ids, context(), &stack, {},
                               [&](const tomery::catalog::EditReceipt& receipt) { told.push_back(receipt); });
    ASSERT_TRUE(waitUntil([&] { return !told.empty(); }));
    EXPECT_EQ(told.front().bookIDs(), (std::vector<std::int64_t>{ids[1]})) << "the book that had the value is unchanged";
    stack.undo();
    // Waits for the undo to land first; a second receipt would otherwise still be on its way when
    // they are counted.
    ASSERT_TRUE(waitUntil([&] { return publisherOf(ids[1]) == std::nullopt; }));
    EXPECT_EQ(told.size(), 1u) << "undoing tells nothing";
}
