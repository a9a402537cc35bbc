#pragma once
// The Send to Kindle service as the engine holds it: plans a send from book ids, runs it as one job, retries a
// job's books that didn't reach the mailer. The service itself is built above this library (Sources/SendToKindle);
// here are its operations and the values they pass.
#include "Catalog/Database/DatabaseError.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tomery::libraryfs {

// One book file that may be mailed.
struct KindleCandidate {
    std::filesystem::path url;
    std::string format;  // always lower case ("epub", "pdf", ...)
    std::int64_t size = 0;

    KindleCandidate() = default;
    KindleCandidate(std::filesystem::path url, std::string_view format, std::int64_t size);
    bool operator==(const KindleCandidate&) const = default;
};

class KindleEmailSending {
public:
    // The most book ids one request may name.
    static constexpr std::size_t maxBooks = 200;

    // A book and the file that will be mailed.
    struct Chosen {
        std::int64_t bookID = 0;
        std::string title;
        KindleCandidate file;
        bool operator==(const Chosen&) const = default;
    };
    // A book that can't be mailed, and why (a fragment that follows the title).
    struct Refusal {
        std::int64_t bookID = 0;
        std::string title;
        std::string reason;
        // “Title” reason
        std::string line() const;
        bool operator==(const Refusal&) const = default;
    };
    struct Plan {
        std::string recipient;
        std::string sender;  // empty: the mailer's default account
        std::vector<std::vector<Chosen>> messages;  // never an empty message
        std::vector<Refusal> refused;

        std::vector<Chosen> allChosen() const;
        std::size_t bookCount() const;
        bool operator==(const Plan&) const = default;
    };
    struct Started {
        std::int64_t job = 0;
        Plan plan;
        bool operator==(const Started&) const = default;
    };
    // A request that never became a job.
    struct Failure {
        enum class Kind { tooMany, noAddress, noBooks, nothingToRetry };
        Kind kind = Kind::noBooks;
        std::int64_t count = 0;  // tooMany: the number of ids given

        static Failure tooMany(std::int64_t count) { return {Kind::tooMany, count}; }
        static Failure noAddress() { return {Kind::noAddress, 0}; }
        static Failure noBooks() { return {Kind::noBooks, 0}; }
        static Failure nothingToRetry() { return {Kind::nothingToRetry, 0}; }
        std::string description() const;
        bool operator==(const Failure&) const = default;
    };
    // A refusal above, the catalog's error unchanged, or a plain message (a service that isn't running).
    struct Error {
        std::variant<Failure, catalog::DatabaseError, std::string> value;

        Error(Failure failure) : value(failure) {}                       // NOLINT: each kind converts
        Error(catalog::DatabaseError error) : value(std::move(error)) {}  // NOLINT
        Error(std::string message) : value(std::move(message)) {}        // NOLINT
        const Failure* failure() const { return std::get_if<Failure>(&value); }
        std::string description() const;
    };
    template <class T>
    using Result = std::expected<T, Error>;

    virtual ~KindleEmailSending() = default;

    // Reads the settings and the books' files and plans the messages; writes nothing.
    virtual Result<Plan> plan(const std::vector<std::int64_t>& bookIDs) = 0;
    // Plans and starts the send job; returns once the job row exists, while the messages go out.
    virtual Result<Started> send(const std::vector<std::int64_t>& bookIDs) = 0;
    // Send to Kindle of the book commands: plans and starts the send job as `send` does, refusing what it refuses.
    Result<Started> sendNow(const std::vector<std::int64_t>& bookIDs) { return send(bookIDs); }
    // Plans and runs the send job; returns when it has ended. How it ended is the job row's; an error here means
    // planning failed or the job couldn't be made.
    virtual Result<void> sendAndWait(const std::vector<std::int64_t>& bookIDs) = 0;
    // Sends again, in a new job, the books of the job that didn't reach the mailer.
    virtual Result<Started> retry(std::int64_t jobID) = 0;

    // Whether a job's title is one a send job has: "Sending …" ending in " to Kindle".
    static bool isSendJob(std::string_view title);
};

}  // namespace tomery::libraryfs
