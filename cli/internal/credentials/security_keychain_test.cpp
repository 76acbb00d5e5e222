/*
 * Drives the security-tool keychain against a fake of the tool that runs in process, so commands,
 * standard input and exit codes can be checked without touching a real keychain. An adapter turns
 * the fake's results into the runner's form and can also swallow saves. Most tests go one layer
 * up, through the credential stores, and so pin down the messages and fallbacks a user meets. The
 * account name comes from USER, which is why those tests set it first.
 */
#include "cli/internal/credentials/security_keychain.h"

#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/credentials/credentials.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/keychain_store.h"
#include "cli/internal/credentials/test_support.h"
#include "core/base/encoding.h"
#include "core/base/env_testing.h"
#include "core/base/path.h"
#include "core/base/process.h"
#include "tests/fakes/security/fake_security.h"

namespace strovia::credentials {
namespace {

using base::testing::ScopedEnv;
using testing::FullLogin;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// The keychain over the fake tool, answering in process.
class ToolKeychain {
 public:
  // The runner captures this, so it is valid only while this object stays at its address; that is
  // why copying is deleted below. A keychain taken from here must not be used after the object is
  // gone.
  ToolKeychain()
      : keychain_(NewSecurityToolKeychain(
            [this](auto program, auto& args, auto input) { return run(program, args, input); })) {}
  ToolKeychain(const ToolKeychain&) = delete;
  ToolKeychain& operator=(const ToolKeychain&) = delete;

  std::shared_ptr<Keychain> keychain() const { return keychain_; }
  fakes::FakeSecurityTool& tool() { return tool_; }
  // Makes the tool report success for "-i" without running it: a save the
  // keychain never kept.
  void dropSaves() { drop_saves_ = true; }

  // Every argument the tool was started with.
  std::string argv() const {
    // One argument per line, so that a search for a secret covers every recorded call at once.
    std::string all;
    for (const auto& call : tool_.calls()) {
      for (const auto& a : call.args) all += a + "\n";
    }
    return all;
  }

 private:
  KeychainToolRun run(std::string_view program, const std::vector<std::string>& args,
                      std::string_view input) {
    EXPECT_EQ(program, "/usr/bin/security");
    // The default result reports success, and the fake never sees the call, so it is missing from
    // calls() as well.
    if (drop_saves_ && args == std::vector<std::string>{"-i"}) return {};
    fakes::SecurityRun r = tool_.Run(args, input);
    KeychainToolRun out{r.out, r.err, base::Ok()};
    // The exit must be the typed error, because the keychain reads the code from it; a plain error
    // with the same text would not be recognised as an exit.
    if (r.exit_code != 0) out.status = base::Fail(base::ExitStatusError(r.exit_code));
    return out;
  }

  fakes::FakeSecurityTool tool_;
  bool drop_saves_ = false;
  std::shared_ptr<Keychain> keychain_;
};

// Feeds canned results straight to the keychain, without the fake, to show that either the code 44
// or the tool's wording is enough to mark an item as missing, and that another code with no such
// words is not.
TEST(SecurityKeychainTest, AMissingItemIsKnownByTheToolsExitCode) {
  struct Case {
    const char* name;
    base::Status status;
    std::string err;
    bool missing;
  };
  const Case cases[] = {
      {"the tool's not-found code", base::Fail(base::ExitStatusError(44)), "", true},
      {"the tool's not-found words", base::Fail(base::ExitStatusError(1)),
       "security: The specified item could not be found in the keychain.\n", true},
      {"another code", base::Fail(base::ExitStatusError(36)), "", false},
      // The code's text without the code itself is no exit at all.
      {"the text of the code only", base::Fail(base::NewError("exit status 44")), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto keychain = NewSecurityToolKeychain(
        [&](std::string_view, const std::vector<std::string>&, std::string_view) {
          return KeychainToolRun{"", c.err, c.status};
        });
    auto found = keychain->FindGenericPassword("strovia-cloud", "ada");
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(base::Is(found.error(), ErrKeychainItemNotFound), c.missing)
        << found.error().message();
  }
}

TEST(SecurityKeychainTest, SaveLoadAndClearThroughTheTool) {
  ScopedEnv user("USER", "ada");
  ToolKeychain k;
  KeychainStore store(k.keychain());
  // The expected item is the login's JSON, the form in which the store hands it to the keychain.
  const std::string secret = json::Marshal(FullLogin()).value();

  ASSERT_TRUE(store.Save(FullLogin()).has_value());
  EXPECT_EQ(k.tool().Get("strovia-cloud", "ada"), secret);
  EXPECT_EQ(*store.Load(), FullLogin());
  ASSERT_EQ(k.tool().calls().size(), 3u);  // the save, its read-back, the load
  EXPECT_EQ(k.tool().calls()[0].args, std::vector<std::string>{"-i"});
  // The whole line is compared: the secret appears in hex, and the closing newline ends the
  // command.
  EXPECT_EQ(k.tool().calls()[0].input,
            "add-generic-password -U -s strovia-cloud -a ada -X " + base::HexEncode(secret) + "\n");
  EXPECT_EQ(k.tool().calls()[2].args,
            (std::vector<std::string>{"find-generic-password", "-s", "strovia-cloud", "-a", "ada",
                                      "-w"}));

  // A second save replaces the item instead of failing as a duplicate.
  Credentials next = FullLogin();
  next.Token = "tok-ACCESS-NEXT";
  ASSERT_TRUE(store.Save(next).has_value());
  EXPECT_EQ(store.Load()->Token, "tok-ACCESS-NEXT");

  ASSERT_TRUE(store.Clear().has_value());
  EXPECT_EQ(k.tool().size(), 0u);
  auto gone = store.Load();
  ASSERT_FALSE(gone.has_value());
  EXPECT_TRUE(gone.error().SameAs(ErrNotLoggedIn));
  // Clearing is repeatable: the tool's not-found failure counts as success here, unlike the locked
  // keychain's failure in the next test.
  EXPECT_TRUE(store.Clear().has_value()) << "clearing an item that is not there";

  // The secret was only ever handed over on standard input.
  for (const std::string& exposed : {std::string("tok-"), base::HexEncode(secret)}) {
    EXPECT_THAT(k.argv(), Not(HasSubstr(exposed)));
  }
}

// With the keychain locked, saving and clearing report the tool's failure, while loading reports
// only that nobody is logged in. The item must outlive all three, which the load after unlocking
// confirms.
TEST(SecurityKeychainTest, ALockedKeychainRefusesAndKeepsTheLogin) {
  ScopedEnv user("USER", "ada");
  ToolKeychain k;
  KeychainStore store(k.keychain());
  k.tool().Put("strovia-cloud", "ada", json::Marshal(FullLogin()).value());
  k.tool().SetLocked(true);

  auto saved = store.Save(FullLogin());
  ASSERT_FALSE(saved.has_value());
  // The text is built in layers: the store's operation, then the tool's exit, then what the tool
  // printed, taken from the error's payload.
  EXPECT_EQ(
      saved.error().message(),
      "keychain save: exit status 36: security: SecKeychainItemCreateFromContent (<default>): User "
      "interaction is not allowed.");

  auto loaded = store.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn));

  auto cleared = store.Clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_EQ(cleared.error().message(),
            "keychain clear: exit status 36: security: SecKeychainItemDelete: User interaction is "
            "not allowed.");

  k.tool().SetLocked(false);
  EXPECT_EQ(*store.Load(), FullLogin()) << "the locked keychain kept the login";
}

// An empty backend name selects the keychain with a credentials file as fallback. The test follows
// one login through a locked keychain into the file, then back into the keychain once it is
// unlocked.
TEST(SecurityKeychainTest, TheDefaultPairOnALockedKeychain) {
  ScopedEnv user("USER", "ada");
  TempDir tmp;
  ToolKeychain k;
  k.tool().SetLocked(true);
  auto store = NewStoreForBackend("", tmp.path(), k.keychain());

  ASSERT_TRUE(store->Save(FullLogin()).has_value()) << "the file takes the login";
  // Reading the file through its own store shows where the login went; the combined load after it
  // shows that the fallback is also consulted when reading.
  EXPECT_EQ(*FileStore(tmp.path()).Load(), FullLogin());
  EXPECT_EQ(*store->Load(), FullLogin());

  // Logging out cannot claim success while the keychain may hold a login;
  // the file is cleared all the same.
  auto cleared = store->Clear();
  ASSERT_FALSE(cleared.has_value());
  EXPECT_THAT(cleared.error().message(), ::testing::StartsWith("keychain clear: exit status 36: "));
  // value_or(true) makes a failed existence check count as "still there", so an error cannot pass
  // for a cleared file.
  EXPECT_FALSE(base::Exists(base::filepath::Join(tmp.path(), "credentials.json")).value_or(true));

  // Unlocked again, a save goes to the keychain and leaves no file behind.
  k.tool().SetLocked(false);
  ASSERT_TRUE(store->Save(FullLogin()).has_value());
  EXPECT_TRUE(k.tool().Get("strovia-cloud", "ada").has_value());
  EXPECT_THAT(testing::ListDir(tmp.path()), ::testing::IsEmpty());
}

// The letters outside ASCII make the tool print the whole secret as hex. Comparing the complete
// login shows that decoding restores each byte; the save's own read-back depends on the same
// decoding.
TEST(SecurityKeychainTest, ASecretTheToolPrintsAsHexIsDecoded) {
  ScopedEnv user("USER", "ada");
  ToolKeychain k;
  KeychainStore store(k.keychain());
  Credentials login = FullLogin();
  login.Principal.DisplayName = "Zoë Ōkubo";
  ASSERT_TRUE(store.Save(login).has_value());
  EXPECT_EQ(*store.Load(), login);
}

// Names and lengths are refused before the tool starts, so those cases expect no calls. An error
// ending in ": " is one whose payload holds no tool output, since the store appends that text
// after the colon.
TEST(SecurityKeychainTest, SavesRefusedBeforeOrAfterTheTool) {
  struct Case {
    std::string name;
    std::string user;
    std::string token;
    bool drop_saves;
    std::string error;
    size_t calls;
  };
  // The long token alone needs 4200 hex digits, already over the 4095 bytes that fit on a line. In
  // the last case the dropped save is not recorded, so the single call counted is the read-back
  // that finds nothing.
  const std::vector<Case> cases = {
      {"a blank in the account", "ada lovelace", "tok-A", false,
       "keychain save: keychain item name \"ada lovelace\" cannot be passed to /usr/bin/security "
       "safely: ",
       0},
      {"a second command smuggled in the account", "ada\ndelete-keychain", "tok-A", false,
       "keychain save: keychain item name \"ada\\ndelete-keychain\" cannot be passed to "
       "/usr/bin/security "
       "safely: ",
       0},
      {"a quote in the account", "o'brien", "tok-A", false,
       "keychain save: keychain item name \"o'brien\" cannot be passed to /usr/bin/security "
       "safely: ",
       0},
      {"longer than the tool's line", "ada", std::string(2100, 'x'), false,
       "keychain save: secret of " +
           std::to_string(
               json::Marshal(testing::MinimalLogin(std::string(2100, 'x'))).value().size()) +
           " bytes is too large for /usr/bin/security: ",
       0},
      {"the tool said yes but kept nothing", "ada", "tok-A", true,
       "keychain save: the keychain did not keep the item: ", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The store takes the account name from USER, so this is how each unusual name reaches the
    // keychain.
    ScopedEnv user("USER", c.user);
    ToolKeychain k;
    if (c.drop_saves) k.dropSaves();
    Credentials login = testing::MinimalLogin(c.token);
    auto st = KeychainStore(k.keychain()).Save(login);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(k.tool().calls().size(), c.calls);
    // Whatever the reason for the refusal, no item may be left behind, not even a partial one or
    // one under a shortened name.
    EXPECT_EQ(k.tool().size(), 0u);
  }
}

}  // namespace
}  // namespace strovia::credentials
