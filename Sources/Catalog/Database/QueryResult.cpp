/*
 * Turns a failed query into one sentence of text: a QueryError hands the work to its refusal or to
 * the database's error, whichever it holds.
 */
#include "Catalog/Database/QueryResult.hpp"

#include "Catalog/Database/QueryRunner.hpp"

#include <fmt/format.h>

namespace tomery::catalog {

std::string QueryRefusal::description() const {
    switch (kind) {
    case Kind::timedOut:
        // The cast cuts toward zero, so a limit of 2.9 s reads as 2 s.
        return fmt::format("The query took longer than {} s and was stopped. Narrow it, or use an index (see schema).",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    case Kind::notARead:
        return "Only one SELECT (or WITH, VALUES, EXPLAIN) statement can run here, and it must not change anything.";
    case Kind::tooLarge:
        return fmt::format("The answer holds more than {} MB of text. Select fewer or shorter columns, or fewer rows.",
                           QueryRunner::maximumResultBytes / (1024 * 1024));
    case Kind::cancelled:
        return "The query was cancelled.";
    case Kind::tooMuchTemporary:
        return fmt::format("The query needed more than {} MB of temporary space (for sorting, DISTINCT, UNION or "
                           "GROUP BY) and was stopped. Narrow it, or page with LIMIT and OFFSET.",
                           QueryRunner::maximumTemporaryBytes / (1024 * 1024));
    case Kind::busy:
        return fmt::format("Tomery was busy with other queries for {} s, so this one didn't run. Try again in a moment.",
                           std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    }
    // Reached only if `kind` holds a value that is none of the enumerators; the switch has no
    // default, so a compiler can warn about an enumerator without a case.
    return {};
}

std::string QueryError::description() const {
    if (const auto* r = refusal()) return r->description();
    // The variant holds one of two types, so this pointer is set whenever refusal() gives null.
    return databaseError()->description();
}

}  // namespace tomery::catalog
