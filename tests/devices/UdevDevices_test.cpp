// The libudev lookup: a file system without a block device (tmpfs) has no identity.
#include "Devices/USBIdentity.hpp"
#include "Platform/UdevDevices.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

namespace {

constexpr long tmpfsMagic = 0x01021994;

TEST(UdevDevices, TmpfsRootHasNoIdentity) {
    struct statfs info {};
    if (::statfs("/dev/shm", &info) != 0 || info.f_type != tmpfsMagic) GTEST_SKIP() << "no tmpfs at /dev/shm";
    const tomery::platform::UdevDevices udev;
    EXPECT_EQ(tomery::devices::USBIdentity::serial("/dev/shm", udev), std::nullopt);
}

TEST(UdevDevices, AnonymousDeviceNumbersAreNoBlockDevices) {
    const tomery::platform::UdevDevices udev;
    EXPECT_EQ(udev.blockDevice(makedev(0, 4242)), std::nullopt);
}

}  // namespace
