// The entry of every test program: the environment a test run needs, then GoogleTest.
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>

int main(int argc, char** argv) {
    // Values given from outside win, so a run can point at another display or build.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    setenv("TOMERY_BUILD_DIR", testsupport::buildDir().c_str(), 0);
    // The web engine's sandbox refuses to start as root (as in CI); every other user keeps it.
    if (geteuid() == 0) setenv("QTWEBENGINE_DISABLE_SANDBOX", "1", 0);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
