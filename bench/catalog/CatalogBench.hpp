#pragma once
// What the catalog benchmarks share: a failed step ends the run with its error.
#include "Catalog/Database/DatabaseError.hpp"

#include <fmt/format.h>

#include <cstdlib>
#include <string>
#include <utility>

namespace bench {

[[noreturn]] inline void fail(const std::string& what) {
    fmt::print(stderr, "{}\n", what);
    std::exit(1);
}

[[noreturn]] inline void fail(const tomery::catalog::DatabaseError& error) { fail(error.description()); }

template <class T>
T must(tomery::catalog::DbResult<T> result) {
    if (!result) fail(result.error().description());
    return std::move(*result);
}

inline void must(tomery::catalog::DbResult<void> result) {
    if (!result) fail(result.error().description());
}

}  // namespace bench
