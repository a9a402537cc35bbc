/*
 * Checks the assistant's settings tool in two ways. Most tests send JSON arguments through a
 * LibraryHost and compare the encoded reply, sometimes reading the stored settings as well to see
 * what a call left behind. The SettingDescriptorKinds tests need no host: they hand values
 * straight to a descriptor's acceptedValue, or paths to resolvedPath. Replies are compared as
 * exact text, so the wording and the alphabetical key order of the encoding are both under test.
 */
#include "Assistant/SettingDescriptor.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <variant>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
using tomery::assistant::SettingDescriptor;
using tomery::assistant::SettingError;

namespace {

// The reply carries this same note when a value is staged and when it is set back.
const std::string stagedNote = "Staged: library_action move_books puts it in effect and moves every book to match.";

// Wraps its argument as it stands, so a test can also send a changes value that isn't an object.
JSON changes(JSON members) { return JSON::object({{"changes", std::move(members)}}); }

// The names of the listed rows.
std::vector<std::string> names(const JSON& listing) {
    // Keeps the order of the reply, which the position checks rely on. Every lookup is
    // dereferenced unchecked, so the listing must be a successful reply whose rows each have a
    // string name.
    std::vector<std::string> out;
    for (const auto& row : *listing.member("settings")->arrayValue()) out.push_back(*row.member("name")->stringValue());
    return out;
}

// Gives the first row of that name, or null if there is none. The pointer leads into the listing,
// so callers keep the listing in a variable and never pass a temporary.
const JSON* row(const JSON& listing, std::string_view name) {
    for (const auto& r : *listing.member("settings")->arrayValue())
        if (*r.member("name")->stringValue() == name) return &r;
    return nullptr;
}

// An environment variable set for the life of a test, then put back.
class ScopedEnvironment {
public:
    ScopedEnvironment(std::string name, const std::string& value) : name_(std::move(name)) {
        // Copied into a string before setenv runs, because setenv may invalidate the pointer
        // getenv returned.
        if (const char* old = std::getenv(name_.c_str())) old_ = old;
        // The final 1 makes setenv replace a value that is already there; with 0 it would keep the
        // old one.
        setenv(name_.c_str(), value.c_str(), 1);
    }
    // A variable that was unset is removed again, not left blank: a blank variable still counts as
    // set to whoever reads it.
    ~ScopedEnvironment() {
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }

private:
    std::string name_;
    // Empty if the variable wasn't set at construction; holding "" means it was set but blank.
    std::optional<std::string> old_;
};

// GoogleTest builds a new fixture, and so a new host, for each test. The host exists before the
// test's body runs, so tests that must first set the environment or supply their own descriptors
// use plain TEST and build the host themselves.
class SettingsToolTest : public ::testing::Test {
protected:
    LibraryHost host;
};

TEST_F(SettingsToolTest, NumbersSnapToTheirStepsInsideTheirRange) {
    // Each pair is the value given and the value stored, with null standing for a refusal. Steps
    // are 5 wide from 50: 87.6 lies 7.52 steps up, which rounds to 8 and gives 90, and the halfway
    // 97.5 goes up to 100. The range is tested before rounding, so 49.9 and 100.5 are refused
    // although they would round to 50 and 100.
    const std::vector<std::pair<JSON, JSON>> cases = {
        {JSON(87.6), JSON(90)},     {JSON(97.5), JSON(100)},  {JSON(52.4), JSON(50)}, {JSON(100), JSON(100)},
        {JSON(100.5), JSON()},      {JSON("90"), JSON()},     {JSON(49.9), JSON()},   {JSON(true), JSON()},
    };
    // All cases run on one host in the order listed, so each starts from what the one before it
    // stored.
    for (const auto& [given, stored] : cases) {
        const auto reply = host.answer("settings", changes(JSON::object({{"fixThreshold", given}})));
        const auto& result = *reply.member("results")->member("fixThreshold");
        if (stored.isNull())
            EXPECT_EQ(result.encoded(), R"({"error":"fixThreshold: must be a number from 50 to 100."})")
                << given.encoded();
        else
            EXPECT_EQ(result.encoded(), JSON::object({{"value", stored}}).encoded()) << given.encoded();
        // This setting applies directly, so neither an accepted nor a refused value leaves files
        // to move.
        EXPECT_EQ(reply.member("filesWaitingForMoveBooks")->boolValue(), false);
    }
    auto stored = host.engine->settings()->settings();
    // ASSERT ends the test on a failed read, before the next line dereferences it.
    ASSERT_TRUE(stored);
    // The last accepted case stored 100 and the four after it were refused, so finding 100 shows
    // that refusals leave the setting alone. Adding an accepted case at the end would change the
    // number expected here.
    EXPECT_EQ(stored->value(tomery::catalog::SettingKeys::fixThreshold()), 100);
}

TEST_F(SettingsToolTest, AStagedChangeWaitsForMoveBooksUntilItIsSetBack) {
    // The padding is trimmed before staging: the reply gives {title} without the spaces.
    auto staged = host.answer("settings", changes(JSON::object({{"folderStructure", "  {title}  "}})));
    EXPECT_EQ(staged.member("results")->member("folderStructure")->encoded(),
              JSON::object({{"value", JSON::object({{"staged", "{title}"},
                                                    {"inEffect", "{author}/{series}/{index} - {title}"}})},
                            {"note", stagedNote}})
                  .encoded());
    EXPECT_EQ(staged.member("filesWaitingForMoveBooks")->boolValue(), true);
    auto listed = host.answer("settings", JSON::object({{"pane", "files"}}));
    // While the two differ, the value is a pair of what is in effect and what is staged. The
    // change's own reply and a later listing give the same pair.
    EXPECT_EQ(row(listed, "folderStructure")->member("value")->encoded(),
              R"({"inEffect":"{author}/{series}/{index} - {title}","staged":"{title}"})");
    EXPECT_EQ(row(listed, "folderStructure")->member("staged")->boolValue(), true);
    // A setting that isn't staged leaves the member out instead of giving false, so the check is
    // for a null pointer.
    EXPECT_EQ(row(listed, "keepFilesUpdated")->member("staged"), nullptr);

    // Sending the value already in effect cancels the staged one. The value shrinks from a pair to
    // plain text and nothing waits any more, yet the note stays, so the note alone doesn't mean
    // that a move is due.
    auto back = host.answer(
        "settings", changes(JSON::object({{"folderStructure", "{author}/{series}/{index} - {title}"}})));
    EXPECT_EQ(back.member("results")->member("folderStructure")->encoded(),
              JSON::object({{"value", "{author}/{series}/{index} - {title}"}, {"note", stagedNote}}).encoded());
    EXPECT_EQ(back.member("filesWaitingForMoveBooks")->boolValue(), false);
    // Only spaces, so trimming leaves nothing and the value is refused.
    auto blank = host.answer("settings", changes(JSON::object({{"folderStructure", "   "}})));
    EXPECT_EQ(blank.member("results")->member("folderStructure")->encoded(),
              R"({"error":"folderStructure: can't be empty."})");
}

TEST_F(SettingsToolTest, EachChangeStandsAlone) {
    // One good change among four bad ones: backupKeep still gets its 30, so a refused entry
    // doesn't sink the call. Each name gets its own value or error under results.
    auto reply = host.answer("settings", changes(JSON::object({{"zzz", 1}, {"backupKeep", 30}, {"deleteTo", "Trash"},
                                                               {"kindleEmail", "  reader@example.com  "},
                                                               {"kindleEmailFrom", "not an address"}})));
    const auto& results = *reply.member("results");
    EXPECT_EQ(results.member("zzz")->encoded(),
              R"({"error":"No setting is called “zzz”. Call settings without changes for the list."})");
    EXPECT_EQ(results.member("backupKeep")->encoded(), R"({"value":30})");
    // Choices are matched with their case, so "Trash" is refused although trash is allowed.
    EXPECT_EQ(results.member("deleteTo")->encoded(), R"({"error":"deleteTo: must be one of recentlyDeleted, trash."})");
    // Where books are mailed is the user's to set: an agent can't point Send to Kindle elsewhere.
    EXPECT_EQ(results.member("kindleEmail")->encoded(),
              R"({"error":"kindleEmail is where Send to Kindle mails books, so only the user changes it, in Settings )"
              R"(› Devices › Send to Kindle by Email. Nothing was changed."})");
    // Read from the settings themselves, past the tool, to check that the refusal's "Nothing was
    // changed" holds.
    EXPECT_EQ(host.services.settings->settings()->value(tomery::catalog::SettingKeys::kindleEmail()), "");
    // Unlike kindleEmail, this one is refused for its value: the message quotes the text and lacks
    // the usual name prefix.
    EXPECT_EQ(results.member("kindleEmailFrom")->encoded(), R"({"error":"“not an address” isn't an email address."})");

    // An empty object is refused with an example of the right form; it isn't taken as a request
    // for the listing, which comes when changes is left out.
    EXPECT_EQ(host.call("settings", changes(JSON(JSON::Object{}))).text,
              "\u201Cchanges\u201D must be an object of setting names and values, such as {\"fixThreshold\": 90}.");
    for (const auto& bad : {JSON("fixThreshold"), JSON(JSON::array({1}))}) {
        // Goes through call instead of answer to see the isError flag and the plain text of the
        // refusal.
        auto refused = host.call("settings", changes(bad));
        EXPECT_TRUE(refused.isError);
        EXPECT_EQ(refused.text, "\u201Cchanges\u201D must be an object.");
    }
}

TEST_F(SettingsToolTest, TheOwnerMustBeSomeone) {
    // A well-formed number isn't enough: the id is looked up among the people, and a new library
    // has no person 9.
    auto missing = host.answer("settings", changes(JSON::object({{"newBookOwner", 9}})));
    EXPECT_EQ(missing.member("results")->member("newBookOwner")->encoded(),
              R"({"error":"There is no person 9. Find people with query."})");
    // The user's own id is asked of the library so that the test doesn't assume its number.
    auto self = host.answer("query", JSON::object({{"sql", "SELECT id FROM people WHERE isSelf = 1"}}));
    // Each row is itself an array of columns, so this takes the first column of the first row.
    const auto you = self.member("rows")->arrayValue()->at(0).arrayValue()->at(0);
    auto mine = host.answer("settings", changes(JSON::object({{"newBookOwner", you}})));
    EXPECT_EQ(mine.member("results")->member("newBookOwner")->encoded(), JSON::object({{"value", you}}).encoded());
    // Zero is accepted as no owner and isn't looked up as a person.
    auto nobody = host.answer("settings", changes(JSON::object({{"newBookOwner", 0}})));
    EXPECT_EQ(nobody.member("results")->member("newBookOwner")->encoded(), R"({"value":0})");
}

// The environment is set before the engine starts its threads.
TEST(SettingsToolApps, AnAppIsAnInstalledDesktopId) {
    // Locals are destroyed in reverse, so the host goes first, then the variables are put back,
    // and the directory goes last. Keep this order, so that the host never outlives the
    // environment it was built in.
    testsupport::TempDir dir;
    const auto shared = dir.path() / "share";
    testsupport::writeFile(shared / "applications" / "org.example.Reader.desktop",
                           "[Desktop Entry]\nType=Application\nName=Reader\nExec=reader %f\n");
    // A colon separates the directories. The first one doesn't exist, so the app is found only if
    // the search carries on to the second.
    ScopedEnvironment dirs("XDG_DATA_DIRS", (dir.path() / "none").string() + ":" + shared.string());
    // Points at a folder that was never created, so apps installed for whoever runs the tests
    // can't be found.
    ScopedEnvironment home("XDG_DATA_HOME", (dir.path() / "home").string());
    LibraryHost host;
    auto reply = host.answer("settings", changes(JSON::object({{"openApp", "org.example.Reader.desktop"},
                                                               {"quickOpenApp", "/usr/bin/reader"}})));
    EXPECT_EQ(reply.member("results")->member("openApp")->encoded(), R"({"value":"org.example.Reader.desktop"})");
    // Within a raw string the backslash is kept, so \" here is JSON's own escape for a quote
    // inside the encoded text.
    EXPECT_EQ(reply.member("results")->member("quickOpenApp")->encoded(),
              R"({"error":"quickOpenApp: there is no app “/usr/bin/reader”. Give an installed app's desktop id (its )"
              R"(.desktop file's name), or \"\" for Tomery."})");
    auto listed = host.answer("settings", JSON::object({{"pane", "Reader"}}));
    EXPECT_EQ(row(listed, "openApp")->member("value")->encoded(), R"("org.example.Reader.desktop")");
    EXPECT_EQ(row(listed, "openApp")->member("allowed")->encoded(),
              R"({"format":"installed app's desktop id, or \"\" for Tomery","type":"string"})");
}

TEST_F(SettingsToolTest, TheListingFollowsTheSettingsWindow) {
    const auto all = host.answer("settings", JSON(JSON::Object{}));
    // Panes come in a fixed order that isn't alphabetical, so a pane added or moved changes this
    // text.
    EXPECT_EQ(all.member("panes")->encoded(),
              R"(["Files","Import","People","Browsing","Notifications","Devices","Backups & Trash","Reader","Metadata"])");
    const auto listed = names(all);
    // Counts every setting listed, so adding or removing one means changing this number.
    EXPECT_EQ(listed.size(), 38u);
    // Gives a row's position in the listing. A name that isn't there gives the size of the list,
    // 38, one past the last row.
    const auto at = [&](std::string_view name) { return std::ranges::find(listed, name) - listed.begin(); };
    // Together with the next line this pins three neighbours: the switch, its folder, then
    // trashOriginals.
    EXPECT_EQ(at("watchFolder"), at("watchFolderEnabled") + 1);
    EXPECT_EQ(at("trashOriginals"), at("watchFolder") + 1);
    // The choices keep the order they were declared in and aren't sorted: 0 comes first and the
    // rest run downwards.
    EXPECT_EQ(row(all, "fileNameLimit")->member("allowed")->encoded(), R"({"oneOf":[0,150,100,64],"type":"integer"})");
    EXPECT_EQ(row(all, "backupKeep")->member("allowed")->encoded(), R"({"oneOf":[7,14,30],"type":"integer"})");
    EXPECT_EQ(row(all, "backupKeep")->member("value")->encoded(), "14");
    EXPECT_EQ(row(all, "fixThreshold")->encoded(),
              R"({"allowed":{"max":100,"min":50,"step":5,"type":"number"},"name":"fixThreshold",)"
              R"("note":"How sure, in percent, an automatic fix must be.","pane":"Metadata","value":80})");
    // Nothing has been changed on this host, so the flag marks a setting whose changes get staged,
    // not one with a change waiting.
    EXPECT_EQ(row(all, "libraryLocation")->member("staged")->boolValue(), true);

    // Panes are matched whatever their case, unlike the values of choices.
    EXPECT_EQ(names(host.answer("settings", JSON::object({{"pane", "bACKUPS & trash"}}))),
              (std::vector<std::string>{"backupDaily", "backupKeep", "deleteTo"}));
    // An unknown pane isn't an error: no rows come back, but the full list of panes does, for the
    // caller to pick from.
    const auto nowhere = host.answer("settings", JSON::object({{"pane", "Nowhere"}}));
    EXPECT_EQ(nowhere.member("settings")->encoded(), "[]");
    EXPECT_EQ(nowhere.member("panes")->encoded(), all.member("panes")->encoded());
    EXPECT_EQ(host.call("settings", JSON::object({{"pane", 5}})).text, "\u201Cpane\u201D must be a string.");
    // A null changes counts as left out, so both calls give the whole listing.
    EXPECT_EQ(host.call("settings", JSON::object({{"changes", nullptr}})).text, host.call("settings").text);
    // A malformed argument is refused even where the call wouldn't read it.
    auto both = host.call("settings", JSON::object({{"pane", 5}, {"changes", JSON::object({{"backupDaily", false}})}}));
    EXPECT_EQ(both.text, "\u201Cpane\u201D must be a string.");
}

// A change that was stored is never reported as not made.
TEST(SettingsToolPreferences, FailuresSayWhetherTheChangeWasMade) {
    // Starts as 1, which no change below sends, so finding true later proves that the write ran.
    // It is shared because the descriptor's write keeps its own copy of the pointer.
    auto stored = std::make_shared<JSON>(JSON(1));
    // Returns a bare std::unexpected, which converts to the result type of a read and of a write
    // alike. The lambdas below hold it by reference, so it has to outlive the host that calls
    // them.
    auto failing = [](std::string text) { return std::unexpected(SettingError::failed(std::move(text))); };
    // Writing succeeds and reading always fails, so a change is stored but can't be confirmed.
    SettingDescriptor unreadable{"unreadable", "Reader", "Stores, but can't be read back.", SettingDescriptor::Bool{},
                                 false, [&]() -> std::expected<JSON, SettingError> { return failing("disk gone"); },
                                 [stored](const JSON& v) -> std::expected<void, SettingError> {
                                     *stored = v;
                                     return {};
                                 }};
    // The opposite case: reading works and gives false, but the write fails.
    SettingDescriptor unwritable{"unwritable", "Text", "Can't be stored.", SettingDescriptor::Bool{}, false,
                                 [] { return std::expected<JSON, SettingError>(JSON(false)); },
                                 [&](const JSON&) -> std::expected<void, SettingError> { return failing("locked"); }};
    LibraryHost host({unreadable, unwritable});
    auto reply = host.answer("settings", changes(JSON::object({{"unreadable", true}, {"unwritable", true}})));
    // A value is read back after it is written, so there are two ways to fail. The message has to
    // tell them apart, since only the second leaves the old value in place.
    EXPECT_EQ(reply.member("results")->encoded(),
              R"({"unreadable":{"error":"unreadable was changed, but reading it back failed: disk gone"},)"
              R"("unwritable":{"error":"unwritable wasn't changed: locked"}})");
    EXPECT_EQ(*stored, JSON(true));
    // Text comes from unwritable alone and is added after the nine usual panes, while unreadable
    // names Reader, which is already there. The call succeeds although unreadable can't be read,
    // because its pane wasn't asked for.
    EXPECT_EQ(host.answer("settings", JSON::object({{"pane", "text"}})).member("panes")->encoded(),
              R"(["Files","Import","People","Browsing","Notifications","Devices","Backups & Trash","Reader","Metadata",)"
              R"("Text"])");
    // Here the failing read belongs to the pane asked for, so the whole listing is refused with
    // the bare cause.
    auto listing = host.call("settings", JSON::object({{"pane", "reader"}}));
    EXPECT_TRUE(listing.isError);
    EXPECT_EQ(listing.text, "disk gone");
}

// Refusals are given as std::string, not as bare literals: JSON can be built from a literal too,
// so the variant couldn't tell which alternative was meant.
struct KindCase {
    SettingDescriptor::Kind kind;
    JSON value;
    std::variant<JSON, std::string> expected;  // the value to write, or the refusal after "name: "
};

TEST(SettingDescriptorKinds, TestAndNormaliseValues) {
    testsupport::TempDir dir;
    // The temporary directory may itself be reached through a link. Starting from its canonical
    // path lets the expected paths match the resolved ones.
    const auto root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/real/inner");
    // Gives one folder two paths, so an accepted path must come back by its real name: link/new
    // becomes real/new. The last part may be missing, but the folder holding it must exist, so
    // real/a/b is refused because real/a isn't there.
    std::filesystem::create_directory_symlink(root + "/real", root + "/link");
    // Serves two refusals: a path that is a file, and a path whose parent is a file.
    testsupport::writeFile(root + "/file.txt", "x");
    // Makes ~ stand for a known folder, so ~/link/new can be expected as real/new under the root.
    ScopedEnvironment home("HOME", root);
    const std::string apps = root + "/share";
    // A bare group header is enough for the id to be accepted. The full path of this same file is
    // refused, since only the id counts.
    testsupport::writeFile(apps + "/applications/org.example.Viewer.desktop", "[Desktop Entry]\n");
    ScopedEnvironment dirs("XDG_DATA_DIRS", apps);
    ScopedEnvironment dataHome("XDG_DATA_HOME", root + "/nothing");
    using D = SettingDescriptor;
    auto q = [](const std::string& v) { return "\u201C" + v + "\u201D"; };
    // Integer takes a minimum, a maximum and a step, and refuses 12 in steps of 5, whereas Number
    // rounds to the nearest step. With steps of 4 up to 10, 9.9 is 2.475 steps and becomes 8,
    // while 10 stays 10 although it is off the steps, so the maximum can always be reached. A
    // Subset drops duplicates and takes the order of its kind: b, a, b becomes a, b.
    const std::vector<KindCase> cases = {
        {D::Integer{0, 10, 1}, JSON(3), JSON(3)},
        {D::Integer{0, 10, 1}, JSON(3.5), std::string("must be a whole number from 0 to 10.")},
        {D::Integer{0, 10, 1}, JSON("3"), std::string("must be a whole number from 0 to 10.")},
        {D::Integer{0, 10, 1}, JSON(true), std::string("must be a whole number from 0 to 10.")},
        {D::Integer{0, 100, 5}, JSON(10), JSON(10)},
        {D::Integer{0, 100, 5}, JSON(90.0), JSON(90)},
        {D::Integer{0, 100, 5}, JSON(12), std::string("must be a whole number from 0 to 100 in steps of 5.")},
        {D::Number{50, 100, 1}, JSON(87.5), JSON(88)},
        {D::Number{0, 10, 4}, JSON(10), JSON(10)},
        {D::Number{0, 10, 4}, JSON(9.9), JSON(8)},
        {D::Number{0.5, 2, 0.25}, JSON(3), std::string("must be a number from 0.5 to 2.")},
        {D::Number{0, 1, 0.001}, JSON(0.12345), JSON(0.123)},
        {D::IntegerChoice{{0, 150, 100, 64}}, JSON(64), JSON(64)},
        {D::IntegerChoice{{0, 150, 100, 64}}, JSON(65), std::string("must be one of 0, 150, 100, 64.")},
        {D::Choice{{"attach", "skip"}}, JSON("Skip"), std::string("must be one of attach, skip.")},
        {D::Text{true}, JSON("  Ann\n"), JSON("Ann")},
        {D::Text{true}, JSON("  \t "), std::string("can't be empty.")},
        {D::Text{false}, JSON("  \t "), JSON("")},
        {D::Text{false}, JSON(5), std::string("must be text.")},
        {D::Subset{{"a", "b", "c"}}, JSON::array({"b", "a", "b"}), JSON::array({"a", "b"})},
        {D::Subset{{"a", "b", "c"}}, JSON(JSON::Array{}), JSON(JSON::Array{})},
        {D::Subset{{"a", "b", "c"}}, JSON::array({"a", 1}), std::string("must be a list of: a, b, c.")},
        {D::Subset{{"a", "b", "c"}}, JSON("a"), std::string("must be a list of: a, b, c.")},
        {D::Subset{{"a", "b", "c"}}, JSON::array({"d", "a", "e"}), std::string("d, e isn't one of a, b, c.")},
        {D::Custom{"an even number", [](const JSON& v) -> std::optional<JSON> {
             // A custom check returns the value to write, which may differ from the one given, as
             // half of it does here.
             if (auto n = v.integerValue(); n && *n % 2 == 0) return JSON(*n / 2);
             // An empty result means refusal, and the kind's description then completes the
             // sentence "must be ...".
             return std::nullopt;
         }},
         JSON(3), std::string("must be an even number.")},
        {D::Bool{}, JSON(false), JSON(false)},
        {D::Bool{}, JSON("true"), std::string("must be true or false.")},
        {D::Colour{}, JSON("#A0B1C2"), JSON("#a0b1c2")},
        {D::Colour{}, JSON("#ABC"), std::string("must be a colour as #RRGGBB.")},
        {D::Colour{}, JSON("A0B1C2F"), std::string("must be a colour as #RRGGBB.")},
        {D::Colour{}, JSON("#GGGGGG"), std::string("must be a colour as #RRGGBB.")},
        {D::Folder{false}, JSON(""), std::string("must be an absolute path.")},
        {D::Folder{false}, JSON("books"), std::string("must be an absolute path.")},
        {D::Folder{false}, JSON(5), std::string("must be a folder's path.")},
        {D::Folder{false}, JSON(root + "/file.txt"), q(root + "/file.txt") + " is a file, not a folder."},
        {D::Folder{false}, JSON(root + "/link/new"), JSON(root + "/real/new")},
        {D::Folder{false}, JSON(root + "/link/../link/inner"), JSON(root + "/real/inner")},
        {D::Folder{false}, JSON("~/link/new"), JSON(root + "/real/new")},
        {D::Folder{false}, JSON("~"), JSON(root)},
        {D::Folder{false}, JSON(root + "/real/a/b"), "the folder that would hold " + q(root + "/real/a/b") + " isn't there."},
        {D::Folder{false}, JSON(root + "/file.txt/new"),
         "the folder that would hold " + q(root + "/file.txt/new") + " isn't there."},
        {D::Folder{true}, JSON(root + "/link"), JSON(root + "/real")},
        {D::Folder{true}, JSON(root + "/gone"), "there is no folder at " + q(root + "/gone") + "."},
        {D::App{}, JSON(""), JSON("")},
        {D::App{}, JSON("org.example.Viewer.desktop"), JSON("org.example.Viewer.desktop")},
        {D::App{}, JSON("org.example.Other.desktop"),
         "there is no app " + q("org.example.Other.desktop") +
             ". Give an installed app's desktop id (its .desktop file's name), or \"\" for Tomery."},
        {D::App{}, JSON(apps + "/applications/org.example.Viewer.desktop"),
         "there is no app " + q(apps + "/applications/org.example.Viewer.desktop") +
             ". Give an installed app's desktop id (its .desktop file's name), or \"\" for Tomery."},
        {D::App{}, JSON(1), std::string("must be an app's desktop id, or \"\" for Tomery.")},
    };
    for (const auto& c : cases) {
        // Reading and writing are left empty, because acceptedValue judges a value without either.
        // The name matters, as it starts every refusal.
        SettingDescriptor descriptor{"thing", "Pane", "", c.kind, false, {}, {}};
        auto accepted = descriptor.acceptedValue(c.value);
        if (const auto* value = std::get_if<JSON>(&c.expected)) {
            // The streamed text is evaluated only when the assertion fails, so error() is read
            // only where there is one. The same holds for the accepted value in the other branch.
            ASSERT_TRUE(accepted) << c.value.encoded() << ": " << accepted.error().description;
            EXPECT_EQ(accepted->encoded(), value->encoded()) << c.value.encoded();
        } else {
            ASSERT_FALSE(accepted) << c.value.encoded() << " gave " << accepted->encoded();
            EXPECT_EQ(accepted.error().description, "thing: " + std::get<std::string>(c.expected));
        }
    }
}

TEST(SettingDescriptorKinds, ResolvedPathsResolveTheExistingPart) {
    testsupport::TempDir dir;
    const auto root = std::filesystem::canonical(dir.path()).string();
    std::filesystem::create_directories(root + "/real");
    std::filesystem::create_directory_symlink(root + "/real", root + "/link");
    // The longest part that exists is resolved and the rest is kept: in link/a/b only link exists,
    // so it becomes real/a/b. Unlike the Folder kind, this makes no demand that the parent exist,
    // and a relative path comes back as it was.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {root + "/link", root + "/real"},
        {root + "/link/a/b", root + "/real/a/b"},
        {root + "/link/./a", root + "/real/a"},
        {"/", "/"},
        {"relative/path", "relative/path"},
    };
    for (const auto& [path, resolved] : cases) EXPECT_EQ(tomery::assistant::resolvedPath(path), resolved) << path;
}

}  // namespace
