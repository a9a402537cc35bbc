#include "Platform/KeychainCredentialStore.hpp"

#include "Platform/KeyringJob.hpp"

#include <qt6keychain/keychain.h>

namespace tomery::platform {

namespace {

class QtKeyring final : public KeychainCredentialStore::Keyring {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        QKeychain::ReadPasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        runKeyringJob(job);
        if (job.error() != QKeychain::NoError) return std::nullopt;
        return job.textData().toStdString();
    }
    int write(const std::string& service, const std::string& account, const std::string& bytes) override {
        QKeychain::WritePasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        job.setTextData(QString::fromStdString(bytes));  // plain JSON text in the item
        runKeyringJob(job);
        return static_cast<int>(job.error());
    }
    void remove(const std::string& service, const std::string& account) override {
        QKeychain::DeletePasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        runKeyringJob(job);
    }
};

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service, std::string account,
                                                 std::shared_ptr<Keyring> keyring)
    : service_(std::move(service)),
      account_(std::move(account)),
      keyring_(keyring ? std::move(keyring) : std::make_shared<QtKeyring>()) {}

std::optional<libraryfs::AmazonCredentials> KeychainCredentialStore::load() {
    std::scoped_lock lock(mutex_);
    const auto bytes = keyring_->read(service_, account_);
    if (!bytes) return std::nullopt;
    return libraryfs::AmazonCredentials::fromJSON(*bytes);
}

std::expected<void, libraryfs::AmazonSyncError> KeychainCredentialStore::save(
    const std::optional<libraryfs::AmazonCredentials>& credentials) {
    std::scoped_lock lock(mutex_);
    if (!credentials || credentials->cookies.empty()) {
        keyring_->remove(service_, account_);  // nothing there is fine
        return {};
    }
    if (const int status = keyring_->write(service_, account_, credentials->toJSON()); status != 0)
        return std::unexpected(libraryfs::AmazonSyncError::unreadable("Keychain status " + std::to_string(status)));
    return {};
}

}  // namespace tomery::platform
