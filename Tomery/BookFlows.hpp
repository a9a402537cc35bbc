#pragma once
// The import and fix flows shared by every library window. This is the part the app shell needs: adding books
// (from a file panel, the desktop entry or a launch) and choosing a Calibre library; both hand their items to the
// engine's book importer.
#include "FilePanel.hpp"

#include "LibraryFS/Engine/Engine.hpp"
#include "Catalog/Threads/SerialExecutor.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tomery::app {

class BookFlows {
public:
    virtual ~BookFlows() = default;
    // Hands the items to the engine's importer in one call ("Adding books"); returns at once.
    virtual void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) = 0;
    // "Add Books…": nothing without an engine; otherwise the panel, then addBooks.
    virtual void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) = 0;
    // "Import Calibre Library…": nothing without an engine; otherwise a folder panel, then the import.
    virtual void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) = 0;
};

// Hands everything to the engine's book importer, off the GUI thread, in the order asked.
class ImporterBookFlows final : public BookFlows {
public:
    // `workers` runs the hand-overs, one at a time.
    ImporterBookFlows(std::shared_ptr<FilePanel> panel, std::shared_ptr<catalog::Executor> workers);
    ~ImporterBookFlows() override;

    void addBooks(const libraryfs::Engine& engine, std::vector<std::filesystem::path> items) override;
    void chooseBooksToImport(const libraryfs::Engine* engine, QWidget* parent) override;
    void chooseCalibreLibrary(const libraryfs::Engine* engine, QWidget* parent) override;

    static FilePanel::Request addBooksRequest();
    static FilePanel::Request calibreRequest();

private:
    std::shared_ptr<FilePanel> panel_;
    catalog::SerialExecutor imports_;
};

}  // namespace tomery::app
