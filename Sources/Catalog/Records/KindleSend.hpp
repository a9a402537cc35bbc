#pragma once
// One try of sending one book to a Kindle by e-mail: a row of "kindleSends". A greater id is a later try; a
// retry writes new rows and settled rows never change back.
#include "Catalog/Database/Connection.hpp"
#include "Catalog/Queries/SQLFragment.hpp"
#include "Catalog/Records/HashCombine.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tomery::catalog {

// How a try ended, stored in "kindleSends"."state" as its integer code.
enum class KindleSendState : std::int64_t {
    sending = 0,       // written just before the message went to the mailer
    handedToMail = 1,  // the mailer took the message (not: Amazon accepted the book)
    failed = 2,        // handing over failed, was stopped or was cut off by a quit; the reason says why
    refused = 3,       // the book was not sent at all; the reason says why
};

inline std::optional<KindleSendState> kindleSendStateFromCode(std::int64_t code) {
    if (code < 0 || code > 3) return std::nullopt;
    return static_cast<KindleSendState>(code);
}

struct KindleSend {
    std::int64_t id = 0;
    std::int64_t bookID = 0;
    std::int64_t jobID = 0;
    std::string recipient;
    std::string sender;    // empty: the mailer's default account
    std::string fileName;  // empty in a refused row
    std::string format;    // lower case; empty in a refused row
    std::int64_t size = 0;  // bytes; 0 in a refused row
    KindleSendState state = KindleSendState::sending;
    std::optional<std::string> reason;
    double at = 0;  // seconds since 1970: when the row was written or last settled

    static constexpr std::string_view tableName = "kindleSends";
    static constexpr std::array<std::string_view, 11> columns = {"id",       "bookID", "jobID", "recipient",
                                                                 "sender",   "fileName", "format", "size",
                                                                 "state",    "reason", "at"};

    static const std::string& selection();
    static DbResult<KindleSend> decode(const Row& row);

    // The statements the send views observe; each gives at most one row.
    // The book's newest try (by "at", then by id).
    static SQLFragment newest(std::int64_t bookID);
    // The book's newest try that reached the mailer.
    static SQLFragment newestHanded(std::int64_t bookID);
    // A failed row of the job whose book has had no later try that is sending or reached the mailer.
    static SQLFragment unresolvedFailure(std::int64_t jobID);

    bool operator==(const KindleSend&) const = default;
};

// One file the sender is about to hand over.
struct KindleAttempt {
    std::int64_t bookID = 0;
    std::string fileName;
    std::string format;
    std::int64_t size = 0;

    bool operator==(const KindleAttempt&) const = default;
};

}  // namespace tomery::catalog

template <>
struct std::hash<tomery::catalog::KindleSend> {
    std::size_t operator()(const tomery::catalog::KindleSend& v) const noexcept {
        return tomery::catalog::detail::HashCombine()
            .add(v.id)
            .add(v.bookID)
            .add(v.jobID)
            .add(v.recipient)
            .add(v.sender)
            .add(v.fileName)
            .add(v.format)
            .add(v.size)
            .add(v.state)
            .add(v.reason)
            .add(v.at)
            .value();
    }
};

template <>
struct std::hash<tomery::catalog::KindleAttempt> {
    std::size_t operator()(const tomery::catalog::KindleAttempt& v) const noexcept {
        return tomery::catalog::detail::HashCombine().add(v.bookID).add(v.fileName).add(v.format).add(v.size).value();
    }
};
