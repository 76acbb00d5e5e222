/*
 * Checks how the credential store is chosen and how the keychain and file copies behave as a pair.
 * Behaviour that depends on real contents runs on a fake keychain and a temporary directory, while
 * exact error passing and call counts use two scripted stores behind the same fallback logic.
 * Together the tests fix the rules of the pair: the newer login wins a load, a save leaves one
 * copy, and a clear reaches both sides. Description is asked after a load or save because its
 * answer follows where the login was found or put.
 */
#include "cli/internal/credentials/credentials.h"

#include <stdlib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/internal/credentials/fallback_store.h"
#include "cli/internal/credentials/file_store.h"
#include "cli/internal/credentials/keychain_store.h"
#include "cli/internal/credentials/test_support.h"
#include "core/base/env_testing.h"
#include "core/base/path.h"
#include "core/base/text.h"
#include "tests/fakes/keychain/fake_keychain.h"

namespace strovia::credentials {
namespace {

using base::filepath::Join;
using fakes::FakeKeychain;
using testing::FullLogin;
using testing::MinimalLogin;
using testing::MustRead;
using testing::MustWrite;
using testing::StoredTime;
using testing::TempDir;

// Two distinct sentinels let a test tell which side's error came back, by identity and not by
// text.
const base::Error kBroken = base::NewSentinel("broken medium");
const base::Error kAlsoBroken = base::NewSentinel("also broken");

// A store that answers as told and counts what it was asked.
class ScriptedStore final : public Store {
 public:
  // By default the store is empty and accepts writes and clears, so a test sets only the answer it
  // is about.
  base::Result<Credentials> load = base::Fail(ErrNotLoggedIn);
  base::Status save = base::Ok();
  base::Status clear = base::Ok();
  // Saves and clears are counted even when the scripted answer is a failure, which lets tests
  // check attempts as well as results. Loads are not counted.
  int saves = 0, clears = 0;

  base::Status Clear() override {
    ++clears;
    return clear;
  }
  std::string Description() const override { return "scripted"; }
  base::Result<Credentials> Load() override { return load; }
  // The record is dropped: a Save here does not change what Load returns.
  base::Status Save(const Credentials&) override {
    ++saves;
    return save;
  }
};

// The raw pointers are for scripting and counting only. The fallback store owns both objects, so
// they are valid just as long as store is.
struct Pair {
  ScriptedStore* primary;
  ScriptedStore* secondary;
  std::unique_ptr<Store> store;
};
Pair NewScriptedPair() {
  auto primary = std::make_unique<ScriptedStore>();
  auto secondary = std::make_unique<ScriptedStore>();
  // The addresses must be taken before the moves below, which leave both unique_ptrs null.
  Pair p{primary.get(), secondary.get(), nullptr};
  p.store = internal::NewFallbackStore(std::move(primary), std::move(secondary));
  return p;
}

// Saves the login into the keychain item the keychain store reads.
void PutInKeychain(FakeKeychain& keychain, const Credentials& login) {
  keychain.Put(kKeychainService, KeychainAccount(), json::Marshal(login).value());
}

TEST(NewStoreTest, BackendWordChoosesTheStore) {
  enum Kind { kFile, kKeychain, kPair };
  struct Case {
    std::string backend;
    Kind want;
  };
  // The word is trimmed but compared with its case: " file\n" means the file, while "File" does
  // not. An empty or unknown word gives the pair and not an error.
  const std::vector<Case> cases = {
      {"file", kFile},
      {" file\n", kFile},
      {"keychain", kKeychain},
      {"\tkeychain ", kKeychain},
      {"", kPair},
      {"File", kPair},
      {"KEYCHAIN", kPair},
      {"files", kPair},
      {"file keychain", kPair},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("backend " + base::Quote(c.backend));
    TempDir tmp;
    auto keychain = std::make_shared<FakeKeychain>();
    // With saves refused, a keychain-only store must fail and write nothing, while a store with a
    // file to write to must succeed.
    keychain->RefuseSaves("exit status 1", "");
    auto store = NewStoreForBackend(c.backend, tmp.path(), keychain);
    // Saved before Description is read, since the pair names the file only once the keychain has
    // refused the login.
    const bool saved = store->Save(FullLogin()).has_value();
    // A failed existence check counts as no file, so it cannot pass for a successful write.
    const bool file_written = base::Exists(Join(tmp.path(), "credentials.json")).value_or(false);
    switch (c.want) {
      case kFile:
        EXPECT_EQ(store->Description(), "file " + Join(tmp.path(), "credentials.json"));
        EXPECT_TRUE(saved && file_written);
        break;
      case kKeychain:
        EXPECT_EQ(store->Description(), "macOS keychain (strovia-cloud)");
        EXPECT_FALSE(saved || file_written);
        break;
      case kPair:
        // The keychain refused it: the pair names the file that holds it.
        EXPECT_EQ(store->Description(), "file " + Join(tmp.path(), "credentials.json"));
        EXPECT_TRUE(saved && file_written);
        break;
    }
  }
}

using base::testing::ScopedEnv;

// Goes through NewDefaultStore, which takes no keychain argument, so this runs against whatever
// keychain support the system under test offers. Here that ends with the login in the file.
TEST(NewStoreTest, DefaultStoreOnThisSystemLivesInTheFileAndSaysSo) {
  TempDir tmp;
  {
    // Each block has its own ScopedEnv, so the two backend settings do not overlap.
    ScopedEnv env("STROVIA_CREDENTIALS_BACKEND", std::nullopt);
    auto store = NewDefaultStore(tmp.path());
    // Until something is loaded or saved, the pair names its first choice, the keychain, even
    // though the save below ends up in the file.
    EXPECT_EQ(store->Description(), "macOS keychain (strovia-cloud)");

    auto none = store->Load();
    ASSERT_FALSE(none.has_value());
    EXPECT_TRUE(none.error().SameAs(ErrNotLoggedIn));

    ASSERT_TRUE(store->Save(FullLogin()).has_value());
    const std::string file = "file " + Join(tmp.path(), "credentials.json");
    EXPECT_EQ(store->Description(), file);
    // A fresh store, as the next command has, finds it there too.
    auto again = NewDefaultStore(tmp.path());
    auto loaded = again->Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, FullLogin());
    // Read after Load, which is how this new store learned that the file holds the login.
    EXPECT_EQ(again->Description(), file);

    ASSERT_TRUE(store->Clear().has_value());
    // The fallback value is true here: if the check itself fails, the file counts as still present
    // and the test fails.
    EXPECT_FALSE(base::Exists(Join(tmp.path(), "credentials.json")).value_or(true));
  }
  {
    ScopedEnv env("STROVIA_CREDENTIALS_BACKEND", " file ");
    EXPECT_EQ(NewDefaultStore(tmp.path())->Description(),
              "file " + Join(tmp.path(), "credentials.json"));
  }
}

// Gives the two sides different tokens, so the loaded token alone shows which copy was chosen.
TEST(FallbackStoreTest, LoadTakesTheNewerLoginAndTheKeychainOnTies) {
  const base::Time t = StoredTime();
  struct Case {
    std::string name;
    std::optional<base::Time> keychain_stored;  // nullopt: nothing in the keychain
    std::optional<base::Time> file_stored;      // nullopt: no file
    std::string want_token;
  };
  // The file wins only when it is strictly newer: with equal times the keychain is taken, and one
  // nanosecond more is enough to switch. A missing stored time counts as older than a real one.
  // The last row is the same instant written with a one-hour offset, so it must be a tie.
  const std::vector<Case> cases = {
      {"equal times", t, t, "tok-KEYCHAIN"},
      {"file one nanosecond later", t, t.Add(1), "tok-FILE"},
      {"keychain later", t.Add(base::kHour), t, "tok-KEYCHAIN"},
      {"only the keychain", t, std::nullopt, "tok-KEYCHAIN"},
      {"only the file", std::nullopt, t, "tok-FILE"},
      {"keychain without a stored time", base::Time(), t, "tok-FILE"},
      {"equal times in other zones", t.WithOffset(3600), t, "tok-KEYCHAIN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto keychain = std::make_shared<FakeKeychain>();
    if (c.keychain_stored) {
      Credentials k = MinimalLogin("tok-KEYCHAIN");
      k.StoredAt = *c.keychain_stored;
      PutInKeychain(*keychain, k);
    }
    if (c.file_stored) {
      Credentials f = MinimalLogin("tok-FILE");
      f.StoredAt = *c.file_stored;
      // Written through FileStore and not through the pair, because a pair save that the keychain
      // accepts removes the file.
      ASSERT_TRUE(FileStore(tmp.path()).Save(f).has_value());
    }
    auto store = NewStoreForBackend("", tmp.path(), keychain);
    auto loaded = store->Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(loaded->Token, c.want_token);
    // whoami says where the login it shows lives.
    EXPECT_EQ(store->Description(), c.want_token == "tok-FILE"
                                        ? "file " + Join(tmp.path(), "credentials.json")
                                        : "macOS keychain (strovia-cloud)");
  }
}

// Covers what a user sees when no copy is usable. A broken copy must be reported and not hidden
// behind "not logged in", which would make damage look like an ordinary logout.
TEST(FallbackStoreTest, LoadErrorWhenNeitherHasALogin) {
  struct Case {
    std::string name;
    std::optional<std::string> keychain_item;
    std::optional<std::string> file;
    std::string want_prefix;  // empty: ErrNotLoggedIn itself
  };
  // A record that parses but has a blank token counts as no login. A parse error outranks an empty
  // other side, and when both are broken the keychain's error is the one reported.
  const std::vector<Case> cases = {
      {"nothing anywhere", std::nullopt, std::nullopt, ""},
      {"blank tokens in both", R"({"token":" "})", R"({"token":""})", ""},
      {"nothing in the keychain, broken file", std::nullopt, "{", "parse credentials: "},
      {"broken keychain item, no file", "{", std::nullopt, "parse keychain credentials: "},
      {"both broken: the keychain's error", "[", "{", "parse keychain credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto keychain = std::make_shared<FakeKeychain>();
    // Raw text goes in on both sides, because saving through a store could not produce a damaged
    // record such as "{".
    if (c.keychain_item) keychain->Put(kKeychainService, KeychainAccount(), *c.keychain_item);
    if (c.file) MustWrite(Join(tmp.path(), "credentials.json"), *c.file);
    auto loaded = NewStoreForBackend("", tmp.path(), keychain)->Load();
    ASSERT_FALSE(loaded.has_value());
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn)) << loaded.error().message();
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // the message begins with the prefix.
      EXPECT_EQ(loaded.error().message().rfind(c.want_prefix, 0), 0u) << loaded.error().message();
    }
  }
}

// Uses scripted stores so that the error coming out can be compared with the very object put in,
// with no added wrapping.
TEST(FallbackStoreTest, LoadPassesOtherErrorsThroughUnchanged) {
  struct Case {
    std::string name;
    base::Error primary, secondary, want;
  };
  // "Not logged in" on one side yields to a real error on the other; with two real errors the
  // primary's is returned. In the last row the sentinel is wrapped, so the pair has to look inside
  // the error: a plain identity test would return the keychain's error in place of kAlsoBroken.
  const std::vector<Case> cases = {
      {"primary not logged in", ErrNotLoggedIn, kBroken, kBroken},
      {"primary broken", kBroken, ErrNotLoggedIn, kBroken},
      {"both broken", kBroken, kAlsoBroken, kBroken},
      {"wrapped not logged in counts as not logged in", base::Wrap(ErrNotLoggedIn, "keychain"),
       kAlsoBroken, kAlsoBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewScriptedPair();
    p.primary->load = base::Fail(c.primary);
    p.secondary->load = base::Fail(c.secondary);
    auto loaded = p.store->Load();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().SameAs(c.want)) << loaded.error().message();
  }
}

TEST(FallbackStoreTest, SaveWritesTheFileOnlyWhenTheKeychainRefuses) {
  const std::string kFile = "credentials.json";
  {
    SCOPED_TRACE("keychain takes it: no file, and an older file is removed");
    TempDir tmp;
    // An older login left in the file, as after an earlier save that the keychain refused. If it
    // stayed there after this save, two copies would exist and could disagree.
    MustWrite(Join(tmp.path(), kFile), json::Marshal(MinimalLogin("tok-OLD")).value());
    auto keychain = std::make_shared<FakeKeychain>();
    auto store = NewStoreForBackend("", tmp.path(), keychain);
    ASSERT_TRUE(store->Save(FullLogin()).has_value());
    // Read through a separate KeychainStore over the same fake, so the check does not rely on the
    // pair's own choice between the two sides.
    EXPECT_EQ(*KeychainStore(keychain).Load(), FullLogin());
    // The whole directory must be empty, which rules out leftover temporary files as well as the
    // old login.
    EXPECT_THAT(testing::ListDir(tmp.path()), ::testing::IsEmpty());
    EXPECT_EQ(*store->Load(), FullLogin());
  }
  {
    SCOPED_TRACE("keychain refuses: the file alone holds the login");
    TempDir tmp;
    auto keychain = std::make_shared<FakeKeychain>();
    keychain->RefuseSaves("exit status 45", "");
    auto store = NewStoreForBackend("", tmp.path(), keychain);
    ASSERT_TRUE(store->Save(FullLogin()).has_value());
    // Nothing may remain in the keychain after a refusal; the login is then read back from the
    // file on its own.
    EXPECT_EQ(keychain->size(), 0u);
    EXPECT_EQ(*FileStore(tmp.path()).Load(), FullLogin());
  }
  {
    SCOPED_TRACE("the older copy cannot be removed");
    Pair p = NewScriptedPair();
    // The primary keeps its default of accepting the save, so the only thing that fails is
    // removing the older copy.
    p.secondary->clear = base::Fail(base::Wrap(kAlsoBroken, "remove credentials"));
    auto st = p.store->Save(FullLogin());
    // Save reports a failure although the new login is stored. The message says both, so the
    // caller knows that the login was kept and that an old copy remains.
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(),
              "credentials saved in scripted, but the older copy could not be removed: "
              "remove credentials: also broken");
    EXPECT_TRUE(base::Is(st.error(), kAlsoBroken));
    // A failed removal must not lead to a save in the secondary, which would put the login in both
    // places.
    EXPECT_EQ(p.secondary->saves, 0);
  }
  {
    SCOPED_TRACE("both fail");
    Pair p = NewScriptedPair();
    p.primary->save = base::Fail(kBroken);
    p.secondary->save = base::Fail(base::Wrap(kAlsoBroken, "write credentials"));
    auto st = p.store->Save(FullLogin());
    ASSERT_FALSE(st.has_value());
    // Both causes appear in the text, primary first, each with its own label.
    EXPECT_EQ(st.error().message(),
              "save primary credentials: broken medium; "
              "save fallback credentials: write credentials: also broken");
    EXPECT_TRUE(base::Is(st.error(), kAlsoBroken));
    EXPECT_EQ(p.primary->saves, 1);
    EXPECT_EQ(p.secondary->saves, 1);
    // The secondary is cleared only after the primary has taken the login. With both saves
    // refused, an older login there must survive.
    EXPECT_EQ(p.secondary->clears, 0);
  }
}

// A logout must not stop at the first failure, or a usable token could stay behind on the other
// side.
TEST(FallbackStoreTest, ClearTriesBothAndReportsThePrimaryFirst) {
  struct Case {
    std::string name;
    // nullopt means the call succeeds, both for the scripted answers and for the expected result.
    std::optional<base::Error> primary, secondary, want;
  };
  const std::vector<Case> cases = {
      {"both succeed", std::nullopt, std::nullopt, std::nullopt},
      {"primary fails", kBroken, std::nullopt, kBroken},
      {"secondary fails", std::nullopt, kAlsoBroken, kAlsoBroken},
      {"both fail", kBroken, kAlsoBroken, kBroken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair p = NewScriptedPair();
    if (c.primary) p.primary->clear = base::Fail(*c.primary);
    if (c.secondary) p.secondary->clear = base::Fail(*c.secondary);
    auto st = p.store->Clear();
    // Both counts are checked in each row, including those where the primary fails first.
    EXPECT_EQ(p.primary->clears, 1);
    EXPECT_EQ(p.secondary->clears, 1);
    if (c.want) {
      ASSERT_FALSE(st.has_value());
      // The error comes back as the same object with nothing added. When both sides fail, the
      // secondary's error is not reported.
      EXPECT_TRUE(st.error().SameAs(*c.want)) << st.error().message();
    } else {
      EXPECT_TRUE(st.has_value());
    }
  }
}

TEST(FallbackStoreTest, ClearRemovesTheLoginFromBoth) {
  TempDir tmp;
  auto keychain = std::make_shared<FakeKeychain>();
  auto store = NewStoreForBackend("", tmp.path(), keychain);
  ASSERT_TRUE(store->Save(FullLogin()).has_value());
  // Confirms that the keychain really held the login, so the size of 0 below is the work of Clear
  // and not of a save that went elsewhere.
  ASSERT_EQ(keychain->size(), 1u);
  ASSERT_TRUE(store->Clear().has_value());
  EXPECT_EQ(keychain->size(), 0u);
  // Loading through the pair covers the file side too: a copy left there would be returned instead
  // of ErrNotLoggedIn.
  auto loaded = store->Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn));
}

}  // namespace
}  // namespace strovia::credentials
