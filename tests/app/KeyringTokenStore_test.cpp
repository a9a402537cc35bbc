/*
 * Checks that a token is stored trimmed, that a blank or absent one removes the item, and that a
 * refused write leaves the earlier token in place, all against a fake keyring.
 */
#include "Platform/KeyringTokenStore.hpp"

#include "FakeKeyring.hpp"

#include <gtest/gtest.h>


using tomery::platform::KeyringTokenStore;

namespace {

using apptest::FakeKeyring;

TEST(KeyringTokenStore, TokensAreTrimmedBlanksRemoveAndARefusedWriteKeepsTheOld) {
    auto keyring = std::make_shared<FakeKeyring>();
    KeyringTokenStore store("org.quennet.tomery", "hardcover", keyring);
    EXPECT_EQ(store.load(), std::nullopt);

    ASSERT_TRUE(store.save(" tok-1\n"));
    EXPECT_EQ(keyring->items.at({"org.quennet.tomery", "hardcover"}), "tok-1");
    EXPECT_EQ(store.load(), "tok-1");

    keyring->refuse = 5;
    const auto refused = store.save("tok-2");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Keyring: status 5");
    // The message may be shown or logged, so it must not contain the token.
    EXPECT_EQ(refused.error().find("tok-2"), std::string::npos);
    EXPECT_EQ(store.load(), "tok-1");

    keyring->refuse = 0;
    // No value and pure white space must act alike. A token is saved first in each round, so there
    // is something to remove.
    for (const auto& nothing : {std::optional<std::string>{}, std::optional<std::string>{" \t\n"}}) {
        ASSERT_TRUE(store.save("tok-3"));
        ASSERT_TRUE(store.save(nothing));
        EXPECT_EQ(store.load(), std::nullopt);
        EXPECT_TRUE(keyring->items.empty());
    }

    keyring->items[{"org.quennet.tomery", "hardcover"}] = "\xff\xfe";  // not text: no token
    EXPECT_EQ(store.load(), std::nullopt);
}

}  // namespace
