/*
 * Carries out the keyring calls as QtKeychain jobs, one job per call, each run to its end by
 * `runKeyringJob` before its result is read.
 */
#include "Platform/Keyring.hpp"

#include "Platform/KeyringJob.hpp"

#include <qt6keychain/keychain.h>

namespace tomery::platform {

namespace {

class QtKeyring final : public Keyring {
public:
    std::optional<std::string> read(const std::string& service, const std::string& account) override {
        // The job can live on the stack because `runKeyringJob` turns its self-deletion off;
        // otherwise reading the error afterwards would touch a deleted object.
        QKeychain::ReadPasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        runKeyringJob(job);
        if (job.error() != QKeychain::NoError) return std::nullopt;
        return job.textData().toStdString();
    }
    int write(const std::string& service, const std::string& account, const std::string& bytes) override {
        QKeychain::WritePasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        // The text passes through QString as UTF-8, so the bytes must be valid UTF-8 to read back
        // unchanged.
        job.setTextData(QString::fromStdString(bytes));
        runKeyringJob(job);
        // NoError is 0, the interface's value for a written item.
        return static_cast<int>(job.error());
    }
    void remove(const std::string& service, const std::string& account) override {
        QKeychain::DeletePasswordJob job(QString::fromStdString(service));
        job.setKey(QString::fromStdString(account));
        runKeyringJob(job);
    }
};

}  // namespace

std::shared_ptr<Keyring> Keyring::desktop() { return std::make_shared<QtKeyring>(); }

}  // namespace tomery::platform
