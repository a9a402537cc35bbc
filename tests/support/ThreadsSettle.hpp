#pragma once
#include <chrono>

namespace testsupport {

// True once no more than `limit` threads are listed (threadCount). A thread just joined can still be listed for a
// moment (now or when `limit` was read), so the count settles; a thread left behind never does.
bool threadsSettle(int limit, std::chrono::milliseconds within = std::chrono::seconds(2));

}  // namespace testsupport
