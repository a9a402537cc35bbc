#pragma once
// A library for the cover tests: books inserted through the book store, each with a real thumbnail made from the
// cover of a sample EPUB, and their rows as a list shows them.
#include "TestSupport.hpp"

#include "Tomery/Books/CoverSource.hpp"

#include "Catalog/Records/BookRow.hpp"
#include "Catalog/Stores/BookStore.hpp"
#include "Catalog/Threads/ManualExecutor.hpp"
#include "LibraryFS/Covers/CoverThumbnails.hpp"
#include "LibraryFS/Engine/Engine.hpp"
#include "Metadata/EPUBFile.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace apptest {

// The cover images of the sample EPUBs that have one.
inline const std::vector<std::string>& sampleCovers() {
    static const std::vector<std::string> covers = [] {
        std::vector<std::string> found;
        const auto folder = testsupport::fixturesDir() / "books";
        if (!std::filesystem::is_directory(folder)) return found;
        std::vector<std::filesystem::path> books;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.path().extension() == ".epub") books.push_back(entry.path());
        std::ranges::sort(books);
        for (const auto& book : books)
            if (auto cover = tomery::metadata::EPUBFile::readCover(book); cover && *cover) found.push_back(**cover);
        return found;
    }();
    return covers;
}

// Inserts `count` books (titles "Book 1"…, authors and series as given per book index), with thumbnails for the
// first `withCovers` of them (cycling through the sample covers); answers their rows in id order.
inline std::vector<tomery::catalog::BookRow> insertBooks(
    const tomery::libraryfs::Engine& engine, int count, int withCovers,
    const std::function<std::pair<std::string, std::optional<std::string>>(int)>& authorAndSeries = {}) {
    std::vector<tomery::catalog::ImportedBook> books;
    for (int i = 0; i < count; ++i) {
        tomery::catalog::ImportedBook book;
        book.path = "/library/book-" + std::to_string(i + 1) + ".epub";
        book.stamp = {1000, 1};
        book.metadata.title = "Book " + std::to_string(i + 1);
        const auto [author, series] = authorAndSeries ? authorAndSeries(i) : std::pair{std::string("Ann Author"), std::optional<std::string>()};
        book.metadata.authors.emplace_back(author);
        book.metadata.seriesName = series;
        books.push_back(std::move(book));
    }
    EXPECT_TRUE(engine.books()->insertMetadata(books, 1.0));
    auto rows = engine.database()->read([](tomery::catalog::Connection& c) {
        return tomery::catalog::BookRow::fetchAll(c, "ORDER BY \"id\"");
    });
    EXPECT_TRUE(rows);
    const auto& covers = sampleCovers();
    std::vector<std::pair<std::int64_t, tomery::catalog::CoverState>> states;
    tomery::libraryfs::CoverThumbnails thumbnails(engine.coversFolder());
    for (int i = 0; i < withCovers && i < count && !covers.empty(); ++i) {
        const auto id = (*rows)[static_cast<std::size_t>(i)].id;
        EXPECT_TRUE(thumbnails.write(covers[static_cast<std::size_t>(i) % covers.size()], id).value_or(false));
        states.emplace_back(id, tomery::catalog::CoverState::ready);
        (*rows)[static_cast<std::size_t>(i)].coverState = tomery::catalog::CoverState::ready;
    }
    EXPECT_TRUE(engine.books()->setCoverState(states));
    return *rows;
}

// Covers of the engine, read when the test runs `workers` and shown when it runs `main`.
struct ManualCovers {
    std::shared_ptr<tomery::catalog::ManualExecutor> workers = std::make_shared<tomery::catalog::ManualExecutor>();
    std::shared_ptr<tomery::catalog::ManualExecutor> main = std::make_shared<tomery::catalog::ManualExecutor>();
    tomery::app::CoverSource source(const tomery::libraryfs::Engine& engine) const {
        return {engine.covers(), workers, main};
    }
    void finishLoads() const {
        workers->runPending();
        main->runPending();
    }
};

}  // namespace apptest
