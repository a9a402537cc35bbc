/*
 * Works out how far into a book a position lies and puts a reader error into words.
 */
#include "ReadingSync/AmazonReader.hpp"

#include <algorithm>

namespace tomery::readingsync {

// From 100 to 300, position 150 gives 0.25 and 350 is limited to 1. The first test also prevents a
// division by zero.
std::optional<double> AmazonBookLength::fraction(std::int64_t position) const {
    if (start >= end) return std::nullopt;
    const double share = (static_cast<double>(position) - static_cast<double>(start)) /
                         (static_cast<double>(end) - static_cast<double>(start));
    return std::clamp(share, 0.0, 1.0);
}

// The variant has two alternatives, so without a sync error it holds the transfer error.
std::string AmazonReaderError::description() const {
    if (const auto* error = syncError()) return error->description();
    return std::get<libraryfs::TransferError>(value).description();
}

}  // namespace tomery::readingsync
