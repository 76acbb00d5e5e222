/*
 * Checks the keychain store against a fake keychain, table by table: the choice of account name,
 * the exact JSON written, and the outcomes of loading, saving and clearing. Most tests build a
 * fresh fake per case, seed it under the same service and account the store will compute, run one
 * operation, and then compare the error text or what the fake still holds. The platform keychain
 * is used where the behaviour without a macOS keychain is wanted.
 */
#include "cli/internal/credentials/keychain_store.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/credentials/test_support.h"
#include "core/base/json/record.h"
#include "tests/fakes/keychain/fake_keychain.h"

namespace strovia::credentials {
namespace {

using fakes::FakeKeychain;
using testing::FullLogin;
using testing::MinimalLogin;

// Blank counts as absent at each step: " \t" falls through to "bob", and two blank names end at
// "default". The system name carries a newline in one case to show that it is trimmed too.
TEST(KeychainAccountTest, UserVariableThenSystemNameThenDefault) {
  struct Case {
    std::string user_env, os_user, want;
  };
  const std::vector<Case> cases = {
      {" alice ", "bob", "alice"}, {"", " bob\n", "bob"},  {" \t", "bob", "bob"},
      {"", "", "default"},         {" ", "  ", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("USER=" + c.user_env + " os=" + c.os_user);
    EXPECT_EQ(KeychainAccountFrom(c.user_env, c.os_user), c.want);
  }
}

// The expected strings fix the key order and the omissions of the stored record, since a changed
// format could leave existing logins unreadable. The minimal login shows that a missing refresh
// token leaves its key out, while a missing expiry is still written, as year 1.
TEST(KeychainStoreTest, SaveStoresCompactJSONAsTheItemsSecret) {
  struct Case {
    std::string name;
    Credentials login;
    std::string want_secret;
  };
  const std::vector<Case> cases = {
      {"every field", FullLogin(),
       R"({"endpoint":"https://cloud.example.test","token":"tok-ACCESS-1234",)"
       R"("refreshToken":"tok-REFRESH-5678","expiresAt":"2026-01-02T11:00:00Z",)"
       R"("principal":{"userId":"user_1","displayName":"Ada","email":"ada@example.test",)"
       R"("organizationId":"org_1","plan":"pro","sessionId":"sess_1","machineId":"machine_1"},)"
       R"("storedAt":"2026-01-02T10:00:00.5Z"})"},
      {"no refresh token, no expiry", MinimalLogin(),
       R"({"endpoint":"https://cloud.example.test","token":"tok-MIN-1",)"
       R"("expiresAt":"0001-01-01T00:00:00Z","principal":{"userId":"","plan":""},)"
       R"("storedAt":"2026-01-02T10:00:00.5Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<FakeKeychain>();
    // An older secret is already there, so the save has to replace it; a size of 1 afterwards
    // proves that no second item was added.
    keychain->Put(kKeychainService, KeychainAccount(), "older secret");
    KeychainStore store(keychain);
    ASSERT_TRUE(store.Save(c.login).has_value());
    EXPECT_EQ(keychain->size(), 1u);
    EXPECT_EQ(keychain->Get("strovia-cloud", KeychainAccount()), c.want_secret);

    // Reading back through the same store shows that the JSON loses no field that the login's
    // comparison covers.
    auto loaded = store.Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, c.login);
  }
}

// A lookup that fails and a blank token both mean "not logged in", while a secret that is present
// but unreadable is a parse error. The empty secret belongs to the second group: the item was
// found, so the failure comes from the JSON parser.
TEST(KeychainStoreTest, LoadOutcomes) {
  constexpr std::string_view kSecret = "tok-SECRET-99";
  struct Case {
    std::string name;
    std::optional<std::string> item;  // the stored secret; nullopt: no item
    bool unavailable;
    std::string want;  // a token, "<not logged in>", or an error prefix ending in ": "
  };
  // The "no keychain" case stores a good token on purpose: the result must come from the
  // unavailable keychain and not from a missing item.
  const std::vector<Case> cases = {
      {"no item", std::nullopt, false, "<not logged in>"},
      {"no keychain", R"({"token":"tok-A"})", true, "<not logged in>"},
      {"surrounded by white space", " \n{\"token\":\"tok-A\"}\n", false, "tok-A"},
      {"blank token", R"({"token":"  ","endpoint":"https://e"})", false, "<not logged in>"},
      {"empty secret", "", false, "parse keychain credentials: "},
      {"truncated", R"({"token":"tok-SECRET-99")", false, "parse keychain credentials: "},
      {"plain token", "tok-SECRET-99", false, "parse keychain credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<FakeKeychain>();
    if (c.item) keychain->Put(kKeychainService, KeychainAccount(), *c.item);
    keychain->SetUnavailable(c.unavailable);
    auto loaded = KeychainStore(keychain).Load();
    // The form of `want` picks the check: the marker for no login, a trailing ": " for an error
    // prefix, and otherwise the token itself.
    if (c.want == "<not logged in>") {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn)) << loaded.error().message();
    } else if (c.want.ends_with(": ")) {
      ASSERT_FALSE(loaded.has_value());
      EXPECT_FALSE(base::Is(loaded.error(), ErrNotLoggedIn));
      EXPECT_EQ(loaded.error().message().rfind(c.want, 0), 0u) << loaded.error().message();
      // The truncated and plain-token cases hold kSecret in the stored text, so a parser message
      // quoting its input would fail here.
      EXPECT_EQ(loaded.error().message().find(kSecret), std::string::npos);
    } else {
      ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
      EXPECT_EQ(loaded->Token, c.want);
    }
  }
}

// Compares whole messages, so the trimming of tool output and the separators are fixed as well. A
// refusal that printed nothing still ends in ": ", because the empty output keeps its place in the
// format.
TEST(KeychainStoreTest, SaveFailuresQuoteTheToolButNeverTheLogin) {
  struct Case {
    std::string name;
    std::shared_ptr<Keychain> keychain;
    std::string want;
  };
  // Makes a fake whose saves fail with the given error message and tool output.
  auto refusing = [](std::string message, std::string output) {
    auto k = std::make_shared<FakeKeychain>();
    k->RefuseSaves(std::move(message), std::move(output));
    return k;
  };
  // In the echo case the tool prints both tokens and then the full JSON. The JSON is replaced
  // first as one piece, then the two loose tokens, which gives three "[REDACTED]" marks. The last
  // case expects a build without __APPLE__, where PlatformKeychain() runs no tool and so has no
  // output to quote.
  const std::vector<Case> cases = {
      {"refused with output",
       refusing("exit status 45",
                "  security: SecKeychainItemCreateFromContent: The user name or passphrase you "
                "entered is not correct.\n"),
       "keychain save: exit status 45: security: SecKeychainItemCreateFromContent: The user "
       "name or passphrase you entered is not correct."},
      {"refused without output", refusing("exit status 36", ""), "keychain save: exit status 36: "},
      {"tool echoes the login",
       refusing("exit status 1", "bad input: tok-ACCESS-1234 / tok-REFRESH-5678 in " +
                                     json::Marshal(FullLogin()).value()),
       "keychain save: exit status 1: bad input: [REDACTED] / [REDACTED] in [REDACTED]"},
      {"no keychain on this system", PlatformKeychain(),
       "keychain save: keychain not available on this system: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = KeychainStore(c.keychain).Save(FullLogin());
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.want);
  }
}

// Covers the two failures that count as cleared and the refusal that must be reported because the
// login is still stored.
TEST(KeychainStoreTest, ClearCountsOnlyAMissingItemOrNoKeychainAsCleared) {
  struct Case {
    std::string name;
    bool stored, unavailable, refuses;
    std::string error;  // empty: cleared
  };
  const std::vector<Case> cases = {
      {"stored item", true, false, false, ""},
      {"item never existed", false, false, false, ""},
      {"no keychain on this system", true, true, false, ""},
      {"the keychain refuses", true, false, true,
       "keychain clear: exit status 36: security: User interaction is not allowed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = std::make_shared<FakeKeychain>();
    // An item of the same service under another account; it has to survive every case, which shows
    // that the delete is bound to the account too.
    keychain->Put(kKeychainService, "someone-else", "{}");
    if (c.stored) keychain->Put(kKeychainService, KeychainAccount(), R"({"token":"tok-A"})");
    keychain->SetUnavailable(c.unavailable);
    if (c.refuses)
      keychain->RefuseDeletes("exit status 36", "security: User interaction is not allowed.\n");
    auto st = KeychainStore(keychain).Clear();
    if (c.error.empty()) {
      EXPECT_TRUE(st.has_value()) << st.error().message();
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message(), c.error);
    }
    // A stored item outlives Clear when the keychain is unavailable or refuses. The unavailable
    // case therefore reports success while the fake still holds the item, as no delete took place.
    EXPECT_EQ(keychain->Get(kKeychainService, KeychainAccount()).has_value(),
              c.stored && (c.unavailable || c.refuses));
    EXPECT_TRUE(keychain->Get(kKeychainService, "someone-else").has_value());
  }
  // The default constructor goes through PlatformKeychain(), whose ErrKeychainUnavailable counts
  // as cleared on a build without __APPLE__.
  EXPECT_TRUE(KeychainStore().Clear().has_value());
}

// Description names the macOS keychain whatever the system, while Load turns the failed lookup
// into "not logged in".
TEST(KeychainStoreTest, PlatformKeychainOfThisSystemFindsNothing) {
  KeychainStore store;
  EXPECT_EQ(store.Description(), "macOS keychain (strovia-cloud)");
  auto loaded = store.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn));
}

}  // namespace
}  // namespace strovia::credentials
