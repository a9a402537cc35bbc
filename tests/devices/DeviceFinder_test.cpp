// Finding Kindles among the entries of a volumes folder, the prepared-folder identity, and the mounted device's
// paths.
#include "Devices/KindleDriver.hpp"
#include "KindleVolumes.hpp"
#include "LibraryFS/Files/DeviceFinder.hpp"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using devicetests::makeKindle;
using devicetests::put;
using tomery::devices::KindleDriver;
using tomery::libraryfs::DeviceFinder;
using tomery::libraryfs::MountedDevice;

// Builds a finder with the Kindle driver alone. By default the identity comes from a
// .tomery-serial file in the volume's root, so an ordinary folder can stand for a device.
DeviceFinder kindleFinder(DeviceFinder::Identify identify = DeviceFinder::fakeIdentity) {
    return {{std::make_shared<KindleDriver>()}, std::move(identify)};
}

std::vector<std::string> names(const std::vector<MountedDevice>& devices) {
    std::vector<std::string> result;
    for (const auto& d : devices) result.push_back(d.volumeName());
    return result;
}

// A folder that doesn't exist gives an empty list, just as an empty one does. The hidden Kindle
// has a valid layout and serial, so its leading dot is the only thing that keeps it out.
TEST(DeviceFinder, EmptyMissingAndHiddenFoldersHaveNoDevices) {
    testsupport::TempDir volumes;
    EXPECT_TRUE(kindleFinder().find(volumes.path()).empty());
    EXPECT_TRUE(kindleFinder().find(volumes / "missing").empty());
    const auto hidden = makeKindle(volumes.path(), ".Kindle");
    put(hidden / ".tomery-serial", "H1");
    EXPECT_TRUE(kindleFinder().find(volumes.path()).empty());
}

// Name order is by character code: capitals sort before small letters, so "KINDLE" precedes
// "Kindle", and a name precedes its own extensions, such as "Kindle2".
TEST(DeviceFinder, FindsKindlesInNameOrder) {
    testsupport::TempDir volumes;
    // Each serial is the folder's own name. "Kindle" and "KINDLE" are separate volumes only on a
    // case-sensitive file system.
    for (const char* name : {"Kindle2", "Kindle", "KINDLE"}) put(makeKindle(volumes.path(), name) / ".tomery-serial", name);
    // Not recognised, and recognised without an identity.
    fs::create_directories(volumes / "USB" / "documents");
    put(volumes / "USB" / ".tomery-serial", "U1");
    makeKindle(volumes.path(), "Kindle0");
    // White space trims to an empty serial, which counts as no identity, the same as the absent
    // file of Kindle0.
    put(makeKindle(volumes.path(), "Kindle1") / ".tomery-serial", " \n\t");

    const auto devices = kindleFinder().find(volumes.path());
    EXPECT_EQ(names(devices), (std::vector<std::string>{"KINDLE", "Kindle", "Kindle2"}));
    ASSERT_EQ(devices.size(), 3u);
    const auto root = volumes / "Kindle";
    EXPECT_EQ(devices[1], (MountedDevice{root, "kindle", "Kindle", "Kindle", root / "documents"}));
}

TEST(DeviceFinder, PreparedIdentityIsTrimmed) {
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    // No file gives nullopt and an empty file gives an empty string. The two stay distinct here,
    // though find() skips the volume in both cases.
    EXPECT_EQ(DeviceFinder::fakeIdentity(root), std::nullopt);
    put(root / ".tomery-serial", " ABC\n");
    EXPECT_EQ(DeviceFinder::fakeIdentity(root), "ABC");
    put(root / ".tomery-serial", "");
    EXPECT_EQ(DeviceFinder::fakeIdentity(root), "");
    EXPECT_TRUE(kindleFinder().find(volumes.path()).empty());
}

TEST(DeviceFinder, IdentityDecidesAndNoOtherDriverIsAsked) {
    testsupport::TempDir volumes;
    makeKindle(volumes.path(), "Kindle");
    makeKindle(volumes.path(), "Other");
    // Both drivers recognise either folder. An empty identity for "Kindle" must drop that volume
    // rather than pass it on to the second driver, and "Other" must be taken by the first, so a
    // single device of kind "kindle" remains.
    DeviceFinder finder{{std::make_shared<KindleDriver>(), std::make_shared<KindleDriver>("second")},
                        [](const fs::path& root) -> std::optional<std::string> {
                            if (root.filename() == "Kindle") return std::string("");
                            return "S-" + root.filename().string();
                        }};
    const auto devices = finder.find(volumes.path());
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_EQ(devices[0].serial, "S-Other");
    EXPECT_EQ(devices[0].kind, "kindle");

    // The driver is looked up by the device's kind and is the very object in the finder's list. A
    // kind that no driver has gives null, so callers must check.
    EXPECT_EQ(finder.driver(devices[0]), finder.drivers[0]);
    auto unknown = devices[0];
    unknown.kind = "kobo";
    EXPECT_EQ(finder.driver(unknown), nullptr);
}

TEST(MountedDevice, RelativePaths) {
    const MountedDevice device{"/media/me/Kindle", "kindle", "S", "Kindle", "/media/me/Kindle/documents"};
    // A file below the root gets its path relative to the root, after "." and ".." are resolved.
    // One outside it falls back to its bare file name. The comparison goes by whole path
    // components: "Kindle2" isn't inside "Kindle" although the text begins alike.
    const std::vector<std::pair<fs::path, std::string>> cases = {
        {"/media/me/Kindle/documents/A.azw3", "documents/A.azw3"},
        {"/media/me/Kindle/documents/./x/../B.mobi", "documents/B.mobi"},
        {"/media/me/Kindle2/documents/C.mobi", "C.mobi"},  // a sibling whose name starts like the root
        {"/elsewhere/D.pdf", "D.pdf"},
        {"/media/me/Kindle/E.txt", "E.txt"},
    };
    for (const auto& [file, expected] : cases) EXPECT_EQ(device.relativePath(file), expected) << file;

    // The root is normalised as well, so a "." or a trailing slash in it doesn't push its own
    // files outside.
    const MountedDevice dotted{"/media/me/./Kindle/", "kindle", "S", "Kindle", "/media/me/Kindle/documents"};
    EXPECT_EQ(dotted.relativePath("/media/me/Kindle/documents/A.azw3"), "documents/A.azw3");
}

TEST(MountedDevice, EqualityNameMountAndEject) {
    testsupport::TempDir volumes;
    const auto root = makeKindle(volumes.path(), "Kindle");
    const MountedDevice device{root, "kindle", "S", "Kindle", root / "documents"};
    auto other = device;
    other.model = "Kindle Paperwhite";
    EXPECT_NE(device, other);
    // The model takes part in the hash as it does in equality, so two devices that differ only
    // there are separate keys.
    EXPECT_NE(std::hash<MountedDevice>{}(device), std::hash<MountedDevice>{}(other));
    EXPECT_EQ(device.volumeName(), "Kindle");

    EXPECT_TRUE(device.isMounted());
    std::vector<fs::path> ejected;
    // eject() hands the volume's root to the callback and ignores the error that comes back. The
    // callback removes only the books folder, which shows that isMounted() depends on that folder:
    // the root itself still exists.
    device.eject([&](const fs::path& volume) -> std::expected<void, std::string> {
        ejected.push_back(volume);
        fs::remove_all(volume / "documents");
        return std::unexpected(std::string("busy"));  // a refusal is dropped
    });
    EXPECT_EQ(ejected, std::vector<fs::path>{root});
    EXPECT_FALSE(device.isMounted());
}

}  // namespace
