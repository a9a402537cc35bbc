#pragma once
// The error of the Amazon reading sync. Its description is the message the person sees (settings, sheets, the
// job's detail, the assistant); it never carries a cookie, token or user agent.
#include <optional>
#include <string>

namespace tomery::libraryfs {

struct AmazonSyncError {
    enum class Kind { unavailable, unreadable, notSignedIn, expired, progressRefused, robotCheck, noReader };

    Kind kind = Kind::unreadable;
    int status = 0;                   // unavailable: the HTTP status
    std::optional<double> retryAfter;  // unavailable: the server's wait in seconds, not part of the message
    std::string detail;               // unreadable: what could not be read

    static AmazonSyncError unavailable(int status, std::optional<double> retryAfter) {
        return {Kind::unavailable, status, retryAfter, {}};
    }
    static AmazonSyncError unreadable(std::string detail) { return {Kind::unreadable, 0, {}, std::move(detail)}; }
    static AmazonSyncError notSignedIn() { return {Kind::notSignedIn, 0, {}, {}}; }
    static AmazonSyncError expired() { return {Kind::expired, 0, {}, {}}; }
    static AmazonSyncError progressRefused() { return {Kind::progressRefused, 0, {}, {}}; }
    static AmazonSyncError robotCheck() { return {Kind::robotCheck, 0, {}, {}}; }
    static AmazonSyncError noReader() { return {Kind::noReader, 0, {}, {}}; }

    std::string description() const;
    bool operator==(const AmazonSyncError&) const = default;
};

}  // namespace tomery::libraryfs
