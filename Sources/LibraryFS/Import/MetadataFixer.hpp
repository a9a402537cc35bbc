#pragma once
// The AI metadata fixer: asks the AI program (through StructuredAgent) to identify books from their text and
// details, and turns each answer into a fix record: a proposal to review, a change applied at once, a book left
// alone, one already right, or a failure. It also applies, turns down and undoes recorded fixes.
//
// A run handles its books four at a time, as one job "Fixing metadata with AI". Undo puts back only the fields
// the fix changed, and only where the book still holds the fix's value, so later hand edits survive.
#include "Catalog/Records/BookField.hpp"
#include "Catalog/Records/BookFileInfo.hpp"
#include "Catalog/Stores/FixStore.hpp"
#include "Catalog/Threads/Executor.hpp"
#include "Catalog/Stores/JobStore.hpp"
#include "LibraryFS/Import/ImportPipeline.hpp"
#include "LibraryFS/Import/RunningJobs.hpp"
#include "LibraryFS/Import/StructuredAgent.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::libraryfs {

class MetadataFixer {
public:
    static constexpr std::string_view jobTitle = "Fixing metadata with AI";
    static constexpr std::size_t batchSize = 4;
    static const std::string systemPrompt;
    static const std::string answerSchema;
    static constexpr std::string_view noTextNote =
        "The book’s text couldn’t be read, so this is from its details only.";

    enum class Mode { review, automatic };

    struct Request {
        std::vector<std::int64_t> ids;
        Mode mode = Mode::review;
        std::int64_t threshold = 80;  // percent; clamped to 50–100
    };

    // The AI program's structured answer.
    struct Answer {
        bool identified = false;
        std::int64_t confidence = 0;
        std::string reasoning;
        std::optional<std::string> title;
        std::optional<std::vector<std::string>> authors;
        std::optional<std::string> seriesName;
        std::optional<double> seriesIndex;
        std::optional<std::string> publisher, published, language, summary, isbn;
        std::optional<std::vector<std::string>> tags;

        // Fails (with a message) on a missing required member or a member of the wrong type.
        static std::expected<Answer, std::string> decode(std::string_view json);
    };

    struct Tally {
        std::int64_t applied = 0, proposed = 0, leftAlone = 0, unchanged = 0, failed = 0;
        double cost = 0;
        Tally& operator+=(const Tally& other);
        // "AI Fixes: 3 fixed, 1 to review, 2 already right ($0.0412)" in the current locale.
        std::string summary() const;
        bool operator==(const Tally&) const = default;
    };

    static constexpr std::string_view bookDeleted =
        "This book is in Recently Deleted. Put it back to change its details.";
    static constexpr std::string_view bookGone = "This book is no longer in the library.";

    MetadataFixer(std::shared_ptr<catalog::BookStore> books, std::shared_ptr<catalog::JobStore> jobs,
                  std::shared_ptr<catalog::FixStore> fixes, std::shared_ptr<LibraryFiles> files,
                  std::shared_ptr<StructuredAgent> agent, std::shared_ptr<catalog::Executor> workers = {});

    // The whole run as one job; returns when it has ended. An empty list starts no job.
    void fix(const Request& request);
    // The job's body: the summary, or what ended the run.
    std::expected<std::string, catalog::JobError> fixBooks(const std::vector<std::int64_t>& ids, Mode mode,
                                                           std::int64_t threshold, std::int64_t job,
                                                           std::stop_token stop);
    std::expected<Tally, catalog::JobError> fixBook(std::int64_t id, Mode mode, std::int64_t threshold,
                                                    std::stop_token stop);

    // Every field the fix changes and `keeping` doesn't hold takes the fix's proposed value; the other fields keep
    // what the book holds now. With nothing left to apply the fix is turned down. Errors are texts for people.
    std::expected<void, std::string> apply(std::int64_t fixID, const std::set<catalog::BookField>& keeping);
    // Turns the fix down; the book is not touched.
    std::expected<void, std::string> setState(std::int64_t fixID);
    std::expected<void, std::string> undo(std::int64_t fixID);

    static std::optional<std::string> bookText(const std::vector<catalog::BookFileInfo>& files);
    static std::optional<std::string> pdfText(const std::filesystem::path& file);
    static std::string prompt(const metadata::BookMetadata& details, const std::string& fileName,
                              const std::optional<std::string>& text);
    static metadata::BookMetadata proposal(const metadata::BookMetadata& current, const Answer& answer);
    static metadata::BookMetadata applying(const metadata::BookMetadata& current,
                                           const std::set<catalog::BookField>& keeping,
                                           const metadata::BookMetadata& proposal);
    // The fields of `previous` that differ from `proposal`, put back where `current` still holds the proposal's.
    static metadata::BookMetadata undoing(const metadata::BookMetadata& current, const metadata::BookMetadata& proposal,
                                          const metadata::BookMetadata& previous);
    // Trimmed of white space and line breaks; absent when nothing is left.
    static std::optional<std::string> cleaned(const std::optional<std::string>& text);

    void stop() { running_.stop(); }

private:
    struct ChangeError {
        std::string message;
        bool refused = false;  // the book is in Recently Deleted or gone
    };
    // Writes the details the function makes of the book's current ones, then has its files rewritten.
    std::expected<void, ChangeError> change(
        std::int64_t bookID, const std::function<metadata::BookMetadata(const metadata::BookMetadata&)>& details);

    std::shared_ptr<catalog::BookStore> books_;
    std::shared_ptr<catalog::JobStore> jobs_;
    std::shared_ptr<catalog::FixStore> fixes_;
    std::shared_ptr<LibraryFiles> files_;
    std::shared_ptr<StructuredAgent> agent_;
    std::shared_ptr<catalog::Executor> workers_;  // where a batch's books are fixed side by side
    RunningJobs running_;
};

}  // namespace tomery::libraryfs
