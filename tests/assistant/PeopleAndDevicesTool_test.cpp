// people_and_devices over a library engine: people added and changed, a remembered e-reader renamed and given an
// owner (with its unowned books when the setting says so), and the refusals of each action.
#include "../catalog/CatalogTestSupport.hpp"
#include "Assistant/PeopleAndDevicesTool.hpp"
#include "Catalog/Settings/SettingKeys.hpp"
#include "LibraryHost.hpp"

#include <gtest/gtest.h>

using assistanttest::LibraryHost;
using tomery::assistant::JSON;
namespace catalog = tomery::catalog;

namespace {

// Sends calls to people_and_devices and seeds a device for them. The tests compare whole replies
// as text: a success is a JSON object and a refusal is its message after "error: ".
struct PeopleHost : LibraryHost {
    std::string act(const std::string& action, JSON::Object arguments = {}) const {
        // The action is merged in last, so it replaces an "action" that the caller's own arguments
        // might hold.
        arguments.insert_or_assign("action", action);
        return reply("people_and_devices", JSON(std::move(arguments)));
    }
    // A remembered Kindle "Reader" (id 4) that held two library books and one that isn't in the library.
    void reader() const {
        // The two ids go into the deviceBooks rows below. The third row has a NULL bookID, which
        // is why giving the device an owner later counts 2 books and not 3.
        const auto first = catalogtest::insertBook(db(), "Held One");
        const auto second = catalogtest::insertBook(db(), "Held Two");
        // personID is left out, so the device starts with nobody as its owner. The refusals test
        // reads that back as "-".
        execute("INSERT INTO devices (id, serial, kind, name, model, firstSeenAt, lastSeenAt) VALUES "
                "(4, 'S-4', 'kindle', 'Reader', 'Kindle', 1, 1)");
        execute("INSERT INTO deviceBooks (deviceID, path, bookID, title, author) VALUES (4, 'documents/a.azw3', " +
                std::to_string(first) + ", 'Held One', 'Ann Author'), (4, 'documents/b.azw3', " +
                std::to_string(second) + ", 'Held Two', 'Ann Author'), (4, 'documents/c.azw3', NULL, 'Other', 'X')");
    }
};

TEST(PeopleAndDevicesTool, PeopleAreAddedAndChanged) {
    PeopleHost host;
    // A reply that doesn't decode, such as a refusal, becomes an empty JSON(). The assertion on
    // "id" then stops the test before the dereference below.
    const auto added = JSON::decode(host.act("add_person", {{"name", "  Ann  "}})).value_or(JSON());
    ASSERT_NE(added.member("id"), nullptr);
    const auto id = std::to_string(*added.member("id")->integerValue());
    EXPECT_EQ(added.encoded(), R"({"id":)" + id + R"(,"likes":"","name":"Ann"})");
    // The first name was stored without its spaces, so "  Ann  " and "Ann" collide here.
    EXPECT_EQ(host.act("add_person", {{"name", "Ann"}}), "error: someone is already called \u201CAnn\u201D");
    // The updates name one field at a time, and the field left out keeps its value: likes first,
    // then the name with likes still there. The last call names no field, and it answers with the
    // unchanged person and not an error.
    EXPECT_EQ(host.act("update_person", {{"person_id", *added.member("id")}, {"likes", "Sea stories."}}),
              R"({"id":)" + id + R"(,"likes":"Sea stories.","name":"Ann"})");
    EXPECT_EQ(host.act("update_person", {{"person_id", *added.member("id")}, {"name", "Anna"}}),
              R"({"id":)" + id + R"(,"likes":"Sea stories.","name":"Anna"})");
    EXPECT_EQ(host.act("update_person", {{"person_id", *added.member("id")}}),
              R"({"id":)" + id + R"(,"likes":"Sea stories.","name":"Anna"})");
    // Read from the table itself, so the replies above can't merely echo their arguments.
    EXPECT_EQ(host.text("SELECT name || '|' || likes FROM people WHERE id = " + id), "Anna|Sea stories.");
}

TEST(PeopleAndDevicesTool, ADeviceIsRenamedAndGivenAnOwner) {
    PeopleHost host;
    host.reader();
    // Added through the service and not the tool, because this test needs just their ids.
    auto ann = host.services.people->addPerson("Ann", "", 1);
    auto bob = host.services.people->addPerson("Bob", "", 1);
    ASSERT_TRUE(ann && bob);
    EXPECT_EQ(host.act("rename_device", {{"device_id", 4}, {"name", "  Bedside  "}}), R"({"id":4,"name":"Bedside"})");

    // The device has no owner yet and its two library books have none either, so this call hands
    // both to Ann. The summary says "Bedside", which shows that it uses the new name.
    const auto given = JSON::decode(host.act("set_device_owner", {{"device_id", 4}, {"person_id", ann->id}}))
                           .value_or(JSON());
    ASSERT_NE(given.member("gave"), nullptr) << given.encoded();
    EXPECT_EQ(given.member("owner")->encoded(), std::to_string(ann->id));
    const auto* gave = given.member("gave");
    ASSERT_TRUE(gave->member("batchID") && gave->member("summary")) << given.encoded();
    EXPECT_EQ(*gave->member("summary")->stringValue(), "Gave 2 books on Bedside to Ann");
    EXPECT_EQ(host.number("SELECT count(*) FROM bookOwners WHERE personID = " + std::to_string(ann->id)), 2);

    // Another owner: no books change hands; nobody's: the owner is cleared.
    EXPECT_EQ(host.act("set_device_owner", {{"device_id", 4}, {"person_id", bob->id}}),
              R"({"device":4,"gave":null,"owner":)" + std::to_string(bob->id) + "}");
    // An explicit null clears the owner. Leaving person_id out is refused instead, as the refusals
    // test shows.
    EXPECT_EQ(host.act("set_device_owner", {{"device_id", 4}, {"person_id", JSON()}}),
              R"({"device":4,"gave":null,"owner":null})");
    // With the setting off and the owners deleted, both books are free to be given again. So the
    // null "gave" below can come only from the setting, not from books that already have an owner.
    // The wait lets the write finish before the next call reads the setting.
    ASSERT_TRUE(host.services.settings->set(catalog::SettingKeys::deviceAssignOwners(), false).wait());
    host.execute("DELETE FROM bookOwners");
    EXPECT_EQ(host.act("set_device_owner", {{"device_id", 4}, {"person_id", ann->id}}),
              R"({"device":4,"gave":null,"owner":)" + std::to_string(ann->id) + "}");
}

TEST(PeopleAndDevicesTool, RefusesInTheOrderOfItsChecks) {
    PeopleHost host;
    host.reader();
    // The cases spell out their action because the first one has none. Several break two rules at
    // once and so fix the order: device 9 without a name, or without a person_id, is refused for
    // the device, so the device is looked up before the other argument is read.
    const std::vector<std::pair<JSON::Object, std::string>> cases = {
        {{}, "\u201Caction\u201D is required."},
        {{{"action", "Add_person"}}, "Unknown action \u201CAdd_person\u201D: add_person, update_person, rename_device, "
                                     "set_device_owner."},
        {{{"action", "add_person"}}, "\u201Cname\u201D is required."},
        {{{"action", "add_person"}, {"name", "   "}}, "a person needs a name"},
        {{{"action", "update_person"}}, "\u201Cperson_id\u201D is required."},
        {{{"action", "update_person"}, {"person_id", 99}, {"name", "X"}}, "there is no person 99"},
        {{{"action", "rename_device"}, {"device_id", 9}}, "There is no device 9."},
        {{{"action", "rename_device"}, {"device_id", 4}}, "\u201Cname\u201D is required."},
        {{{"action", "rename_device"}, {"device_id", 4}, {"name", " "}}, "a device needs a name"},
        {{{"action", "set_device_owner"}, {"device_id", 4}},
         "\u201Cperson_id\u201D is required: a person's id, or null for nobody."},
        {{{"action", "set_device_owner"}, {"device_id", 4}, {"person_id", 1.5}},
         "\u201Cperson_id\u201D must be a whole number."},
        {{{"action", "set_device_owner"}, {"device_id", 4}, {"person_id", 99}}, "There is no person 99."},
        {{{"action", "set_device_owner"}, {"device_id", 9}}, "There is no device 9."},
    };
    // Sent with reply and not act, since act would put in the action that the first case leaves
    // out.
    for (const auto& [arguments, refusal] : cases)
        EXPECT_EQ(host.reply("people_and_devices", JSON(arguments)), "error: " + refusal) << JSON(arguments).encoded();
    // After all the refusals the device still has its first name and no owner, so no refused call
    // wrote part of its change.
    EXPECT_EQ(host.text("SELECT name || '|' || ifnull(personID, '-') FROM devices"), "Reader|-");
    // Neither the setup nor a refused call adds a person, so this one was already in the new
    // library.
    EXPECT_EQ(host.number("SELECT count(*) FROM people"), 1);
    // The index is the action's place in the list, counted from 0: add_person is 0 and
    // set_device_owner is 3. A name that isn't in the list gives 4, one past the last.
    EXPECT_EQ(tomery::assistant::peopleAndDevicesActionIndex("set_device_owner"), 3u);
    EXPECT_EQ(tomery::assistant::peopleAndDevicesActionIndex("remove_person"), 4u);
}

}  // namespace
