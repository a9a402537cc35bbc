/*
 * Gives inspector tests preferences held in memory and a catalog with a single library root before
 * the test body runs. Book records go straight into the store, and the window is opened over that
 * same engine. The inspector lookups then go through the window, so they depend on what it shows
 * at that moment. The window borrows the engine and the preferences, so it has to be destroyed
 * before either of them.
 */
#pragma once
// The inspector tests' ground: a library window on an engine in the test's data directory, books added through the
// book store, and reads of a book's stored details.
#include "ViewTestSupport.hpp"

#include "Tomery/Inspector/InspectorHost.hpp"
#include "Tomery/LibraryWindow/LibraryWindow.hpp"

#include "Catalog/Records/ManagedBook.hpp"

#include <QTest>
#include <QUndoStack>

#include <fmt/format.h>

namespace apptest {

class InspectorTest : public ViewTest {
protected:
    void SetUp() override {
        ViewTest::SetUp();
        preferences = tomery::platform::PreferenceStore::inMemory();
        // The root that the paths made up in addBooks lie under.
        seed({"INSERT INTO \"libraryRoots\" (\"path\") VALUES ('/books')"});
    }
    void destroyViews() override { window.reset(); }

    // The fixture keeps ownership: the pointer is good until the next openWindow() or
    // destroyViews().
    tomery::app::LibraryWindow* openWindow() {
        tomery::app::LibraryWindow::Context context;
        context.options = apptest::options({});
        context.engine = &*engine;
        context.preferences = preferences.get();
        context.workers = workers;
        window = std::make_unique<tomery::app::LibraryWindow>(std::move(context));
        window->show();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        // Being exposed doesn't make a window active, so that is done explicitly.
        QApplication::setActiveWindow(window.get());
        return window.get();
    }

    // Books with these details, through the book store; their ids in order.
    std::vector<std::int64_t> addBooks(const std::vector<tomery::metadata::BookMetadata>& details) {
        std::vector<tomery::catalog::ManagedBook> list;
        for (const auto& metadata : details) {
            tomery::catalog::ManagedBook book;
            // The counter goes up here and is reused on the next line, giving "src-1" with
            // "/books/1.epub". It carries on across calls, so ids and paths don't repeat within a
            // test.
            book.sourceID = fmt::format("src-{}", ++added);
            book.files = {{"epub", fmt::format("/books/{}.epub", added), {25000, 1}, {}}};
            book.metadata = metadata;
            list.push_back(std::move(book));
        }
        auto saved = engine->books()->saveImported(list);
        EXPECT_TRUE(saved) << saved.error().description();
        std::vector<std::int64_t> ids;
        // The store answers by source id, so the ids are read back in the order of the details. A
        // failed save gives an empty list, and the caller must not index into it.
        if (saved)
            for (const auto& book : list) ids.push_back(saved->at(book.sourceID));
        return ids;
    }
    static tomery::metadata::BookMetadata details(std::string title) {
        tomery::metadata::BookMetadata metadata;
        metadata.title = std::move(title);
        return metadata;
    }
    // The book must exist, because both results are unwrapped without a check.
    tomery::catalog::Book stored(std::int64_t id) { return engine->books()->book(id).value().value(); }

    // Null without a window, and also when the current inspector is of another type.
    template <class T>
    T* inspectorAs() {
        return window ? qobject_cast<T*>(window->inspector()->current()) : nullptr;
    }
    // Waits for the inspector of that type to be shown, and answers it.
    template <class T>
    T* waitForInspector() {
        // Set by the condition itself. If the wait runs out, the failure is recorded and null is
        // returned, so callers should check before use.
        T* found = nullptr;
        EXPECT_TRUE(waitUntil([&] { return (found = inspectorAs<T>()) != nullptr; }));
        return found;
    }
    // Needs an open window.
    QUndoStack* undo() { return window->undoStack(); }
    // Makes each later UPDATE of a book row fail with this message. Inserts aren't affected, so
    // addBooks can still add new books.
    void refuseBookWrites() {
        seed({"CREATE TRIGGER \"refuse\" BEFORE UPDATE ON \"books\" BEGIN SELECT RAISE(ABORT, 'the catalog refused'); END"});
    }

    std::unique_ptr<tomery::platform::PreferenceStore> preferences;
    std::unique_ptr<tomery::app::LibraryWindow> window;
    int added = 0;
};

}  // namespace apptest
