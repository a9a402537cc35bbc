#pragma once
// The send log of Send to Kindle by e-mail: one row of "kindleSends" per try of one book. The sender writes a
// refused book's row at the start of its job, a `sending` row per book just before each message goes to the
// mailer and settles it right after; the first library window of a process fails the rows a quit cut off.
//
// Holds nothing but the shared writer: callable from any thread. Each operation is one transaction (a failure
// leaves the table as it was) and passes the database's error on unchanged. Times are seconds since 1970, the
// caller's current time.
#include "Catalog/Records/KindleSend.hpp"
#include "Catalog/Stores/CatalogStore.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tomery::catalog {

class KindleSendStore : public CatalogStore {
public:
    // The reason written on the tries a quit cut off.
    static constexpr std::string_view interruptedReason = "Tomery quit before the mail server had it";

    struct Refusal {
        std::int64_t bookID = 0;
        std::string reason;
        bool operator==(const Refusal&) const = default;
    };

    using CatalogStore::CatalogStore;

    // One `sending` row per attempt; their ids in the attempts' order.
    DbResult<std::vector<std::int64_t>> begin(const std::vector<KindleAttempt>& attempts, std::int64_t jobID,
                                              const std::string& recipient, const std::string& sender, double at);
    // Settles the rows: failed with the reason when one is given, handed to Mail when not. An id without a row
    // changes nothing; an empty list touches nothing.
    DbResult<void> finish(const std::vector<std::int64_t>& rowIDs, const std::optional<std::string>& reason,
                          double at);
    // One `refused` row per book, without file fields.
    DbResult<void> refuse(const std::vector<Refusal>& refusals, std::int64_t jobID, const std::string& recipient,
                          const std::string& sender, double at);
    // The books of the job that failed and have had no later try (in any job) that is sending or reached the
    // mailer; one id per book, in the order of each book's earliest such row. Refused books never come back.
    DbResult<std::vector<std::int64_t>> retryable(std::int64_t jobID);
    // Every row still `sending` becomes `failed` with `interruptedReason`; its time stays.
    DbResult<void> failInterrupted();
    // The job's rows in id order.
    DbResult<std::vector<KindleSend>> rows(std::int64_t jobID);
};

}  // namespace tomery::catalog
