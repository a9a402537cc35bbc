// The identity of a volume from what udev tells of its block device.
#include "Devices/USBIdentity.hpp"
#include "TestSupport.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using tomery::devices::UdevLookup;
using tomery::devices::USBIdentity;

// Answers for one device number only, and records what it was asked.
class FakeUdev final : public UdevLookup {
public:
    // A nullopt device makes the lookup fail even for the matching number, as for a file system
    // without a block device.
    FakeUdev(dev_t number, std::optional<BlockDevice> device) : number_(number), device_(std::move(device)) {}
    std::optional<BlockDevice> blockDevice(dev_t number) const override {
        // Recorded before the comparison, so that questions about other numbers are seen as well.
        asked.push_back(number);
        if (number != number_) return std::nullopt;
        return device_;
    }
    // Mutable because blockDevice is const in the interface but has to record its calls.
    mutable std::vector<dev_t> asked;

private:
    dev_t number_;
    std::optional<BlockDevice> device_;
};

dev_t deviceOf(const std::filesystem::path& path) {
    struct stat info {};
    // ASSERT_EQ cannot be used in a function that returns a value. If stat fails, the zeroed
    // struct gives device number 0.
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_dev;
}

TEST(USBIdentity, SerialsFromUdev) {
    testsupport::TempDir volume;
    // The real number of the temporary folder: the fake answers only if serial() looks up the
    // device that holds the path.
    const dev_t number = deviceOf(volume.path());
    using Properties = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        std::optional<UdevLookup::BlockDevice> device;
        std::optional<std::string> expected;
    };
    // The sources in order: the USB serial, trimmed; ID_SERIAL_SHORT, but only when ID_BUS is
    // "usb"; ID_FS_UUID with "volume:" before it. Blank values count as absent, so an empty UUID
    // leaves no identity.
    const std::vector<Case> cases = {
        {"USB serial, trimmed", UdevLookup::BlockDevice{" G000AB12 \n", {{"ID_FS_UUID", "1A2B-3C4D"}}}, "G000AB12"},
        {"only ID_SERIAL_SHORT on USB",
         UdevLookup::BlockDevice{std::nullopt, {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "B024160"}, {"ID_FS_UUID", "1A2B-3C4D"}}},
         "B024160"},
        {"blank USB serial falls through",
         UdevLookup::BlockDevice{"  ", {{"ID_BUS", "usb"}, {"ID_SERIAL_SHORT", "B024160"}}}, "B024160"},
        {"ID_SERIAL_SHORT of another bus",
         UdevLookup::BlockDevice{std::nullopt, {{"ID_BUS", "ata"}, {"ID_SERIAL_SHORT", "WD-1"}, {"ID_FS_UUID", "1A2B-3C4D"}}},
         "volume:1A2B-3C4D"},
        {"no USB parent", UdevLookup::BlockDevice{std::nullopt, Properties{{"ID_FS_UUID", "1A2B-3C4D"}}},
         "volume:1A2B-3C4D"},
        {"neither", UdevLookup::BlockDevice{std::nullopt, Properties{{"ID_FS_UUID", ""}}}, std::nullopt},
        {"no block device", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        FakeUdev udev(number, c.device);
        EXPECT_EQ(USBIdentity::serial(volume.path(), udev), c.expected) << c.name;
        // Exactly one lookup, whichever source the identity came from.
        EXPECT_EQ(udev.asked, std::vector<dev_t>{number}) << c.name;
    }
}

TEST(USBIdentity, MissingRootHasNoIdentity) {
    testsupport::TempDir volume;
    auto udev = std::make_shared<FakeUdev>(deviceOf(volume.path()),
                                           UdevLookup::BlockDevice{"SERIAL", {}});
    EXPECT_EQ(USBIdentity::serial(volume / "gone", *udev), std::nullopt);
    // The missing path ends the search before udev is asked, although the fake would have had a
    // serial to give.
    EXPECT_TRUE(udev->asked.empty());
    const auto identify = USBIdentity::function(udev);
    EXPECT_EQ(identify(volume.path()), "SERIAL");
    // Two partitions of one disk: the same identity.
    std::filesystem::create_directories(volume / "second");
    // A subfolder has the same st_dev as its parent, so the same block device answers for it.
    EXPECT_EQ(identify(volume / "second"), "SERIAL");
}

}  // namespace
