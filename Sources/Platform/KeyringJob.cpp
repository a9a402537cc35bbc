#include "Platform/KeyringJob.hpp"

#include <QEventLoop>
#include <qt6keychain/keychain.h>

namespace tomery::platform {

void runKeyringJob(QKeychain::Job& job) {
    job.setAutoDelete(false);
    job.setInsecureFallback(false);  // the keyring or nothing: never a plain-text file
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
}

}  // namespace tomery::platform
