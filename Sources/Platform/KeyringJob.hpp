#pragma once
// Runs a QtKeychain job to its end in an event loop of its own, so a keyring call may be made from any thread while
// the application object exists (not from the GUI thread's own handling of a keyring job).
namespace QKeychain {
class Job;
}

namespace tomery::platform {

void runKeyringJob(QKeychain::Job& job);

}  // namespace tomery::platform
