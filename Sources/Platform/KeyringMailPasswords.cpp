/*
 * Reads, writes and deletes mail passwords with one QtKeychain job per call, and turns the job's
 * outcome into a result or an error text. A missing password is an answer here, not an error,
 * which keeps it apart from a keyring that failed.
 */
#include "Platform/KeyringMailPasswords.hpp"

#include "Platform/KeyringJob.hpp"

#include <qt6keychain/keychain.h>

namespace tomery::platform {

namespace {

// Call it after the job has run, since the reason comes from the job itself.
std::string keyringError(const QKeychain::Job& job) {
    return "The keyring couldn’t be used: " + job.errorString().toStdString();
}

}  // namespace

std::expected<std::optional<std::string>, std::string> KeyringMailPasswords::password(const std::string& key) {
    QKeychain::ReadPasswordJob job(QString::fromUtf8(service));
    job.setKey(QString::fromStdString(key));
    runKeyringJob(job);
    // Tested before the general check, because QtKeychain reports a missing entry as an error too;
    // the caller gets a success holding an empty optional.
    if (job.error() == QKeychain::EntryNotFound) return std::optional<std::string>{};
    if (job.error() != QKeychain::NoError) return std::unexpected(keyringError(job));
    return std::optional<std::string>{job.textData().toStdString()};
}

std::expected<void, std::string> KeyringMailPasswords::setPassword(const std::string& key, const std::string& password) {
    QKeychain::WritePasswordJob job(QString::fromUtf8(service));
    job.setKey(QString::fromStdString(key));
    job.setTextData(QString::fromStdString(password));
    runKeyringJob(job);
    if (job.error() != QKeychain::NoError) return std::unexpected(keyringError(job));
    return {};
}

std::expected<void, std::string> KeyringMailPasswords::removePassword(const std::string& key) {
    QKeychain::DeletePasswordJob job(QString::fromUtf8(service));
    job.setKey(QString::fromStdString(key));
    runKeyringJob(job);
    // A missing entry counts as removed, so removing a key that was never set is no failure.
    if (job.error() != QKeychain::NoError && job.error() != QKeychain::EntryNotFound)
        return std::unexpected(keyringError(job));
    return {};
}

}  // namespace tomery::platform
