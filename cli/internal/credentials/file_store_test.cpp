/*
 * Exercises FileStore on real files, with a new temporary directory for each test or table row.
 * The tables pair a prepared disk state with the exact file text or the error prefix expected, and
 * errors are also searched for token text. Save and Load are checked against each other as well as
 * against literal JSON, so a change of the format that still round-trips is noticed.
 */
#include "cli/internal/credentials/file_store.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/internal/credentials/test_support.h"
#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"

namespace strovia::credentials {
namespace {

using base::filepath::Join;
using testing::FullLogin;
using testing::ListDir;
using testing::MinimalLogin;
using testing::MustRead;
using testing::MustWrite;
using testing::TempDir;

// The mask drops the file type and keeps the permission, setuid, setgid and sticky bits, so a
// stray special bit fails the comparison too. A failed Stat is reported here and yields 0.
mode_t PermissionBits(const std::string& path) {
  auto info = base::Stat(path);
  EXPECT_TRUE(info.has_value()) << path;
  return info ? (info->mode & 07777) : 0;
}

TEST(FileStoreTest, SaveWritesIndentedRecordPrivatelyAndLoadsItBack) {
  struct Case {
    std::string name;
    Credentials login;
    std::string want_file;
  };
  // The minimal record shows which empty fields are still written: userId and plan appear as "", a
  // missing expiry appears as year 1, while refreshToken and the other principal fields are left
  // out.
  const std::vector<Case> cases = {
      {"every field", FullLogin(),
       R"({
  "endpoint": "https://cloud.example.test",
  "token": "tok-ACCESS-1234",
  "refreshToken": "tok-REFRESH-5678",
  "expiresAt": "2026-01-02T11:00:00Z",
  "principal": {
    "userId": "user_1",
    "displayName": "Ada",
    "email": "ada@example.test",
    "organizationId": "org_1",
    "plan": "pro",
    "sessionId": "sess_1",
    "machineId": "machine_1"
  },
  "storedAt": "2026-01-02T10:00:00.5Z"
}
)"},
      {"no refresh token, no expiry", MinimalLogin(),
       R"({
  "endpoint": "https://cloud.example.test",
  "token": "tok-MIN-1",
  "expiresAt": "0001-01-01T00:00:00Z",
  "principal": {
    "userId": "",
    "plan": ""
  },
  "storedAt": "2026-01-02T10:00:00.5Z"
}
)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // Two missing levels, so that the 0700 mode is checked on the created parent as well as on the
    // data directory.
    const std::string data_dir = Join(tmp.path(), "a", "b");
    FileStore store(data_dir);
    ASSERT_TRUE(store.Save(c.login).has_value());

    EXPECT_EQ(MustRead(store.Path()), c.want_file);
    // Being the only entry also shows that no temporary file remains after a successful save.
    EXPECT_EQ(ListDir(data_dir), std::vector<std::string>{"credentials.json"});
    EXPECT_EQ(PermissionBits(store.Path()), 0600u);
    EXPECT_EQ(PermissionBits(data_dir), 0700u);
    EXPECT_EQ(PermissionBits(Join(tmp.path(), "a")), 0700u);

    auto loaded = store.Load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(*loaded, c.login);
    // A login without expiry must come back as the zero time, not as some very early date that
    // would read as expired.
    EXPECT_EQ(loaded->ExpiresAt.IsZero(), c.login.ExpiresAt.IsZero());
  }
}

TEST(FileStoreTest, SaveReplacesTheWholeRecord) {
  TempDir tmp;
  FileStore store(tmp.path());
  ASSERT_TRUE(store.Save(FullLogin()).has_value());
  ASSERT_TRUE(store.Save(MinimalLogin()).has_value());
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, MinimalLogin());
  // The first login's refresh token must be gone from the file's text, which a merge of the two
  // records would have kept.
  EXPECT_EQ(MustRead(store.Path()).find("tok-REFRESH"), std::string::npos);
}

TEST(FileStoreTest, LoadReadsLenientlyAndKeepsTheTokenAsStored) {
  TempDir tmp;
  FileStore store(tmp.path());
  // Keys match whatever their case ("TOKEN", "UserId"), unknown ones ("extra", "x") are skipped,
  // and absent ones leave the defaults.
  MustWrite(store.Path(),
            R"({"TOKEN": " tok-PADDED ", "extra": [1, 2], "principal": {"UserId": "u", "x": null},)"
            R"( "expiresAt": "2026-01-02T12:00:00+02:00"})");
  auto loaded = store.Load();
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->Token, " tok-PADDED ");
  EXPECT_EQ(loaded->Principal.UserID, "u");
  EXPECT_EQ(loaded->Endpoint, "");
  EXPECT_TRUE(loaded->StoredAt.IsZero());
  // 12:00 at +02:00 is 10:00 UTC, the same instant as 1767348000; the offset of two hours is kept
  // beside it.
  EXPECT_EQ(loaded->ExpiresAt, base::Time::Unix(1767348000));
  EXPECT_EQ(loaded->ExpiresAt.Offset(), 2 * 3600);
}

TEST(FileStoreTest, LoadFailures) {
  // Planted in several of the broken files: a parse error must not quote the text it failed on.
  constexpr std::string_view kSecret = "tok-SECRET-99";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // nullopt: no file; "<dir>": a directory in its place
    std::string want_prefix;          // empty: ErrNotLoggedIn itself
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"token only spaces", R"({"endpoint": "https://e", "token": " \t "})", ""},
      {"no token", R"({"endpoint": "https://e"})", ""},
      {"null", "null", ""},
      {"truncated", R"({"token": "tok-SECRET-99", "endpoint": )", "parse credentials: "},
      {"not JSON", "tok-SECRET-99", "parse credentials: "},
      {"token of the wrong type", R"({"token": 5})", "parse credentials: "},
      {"expiry that is no time", R"({"token": "x", "expiresAt": "tok-SECRET-99"})",
       "parse credentials: "},
      {"a list", R"(["tok-SECRET-99"])", "parse credentials: "},
      {"a directory in its place", "<dir>", "read credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    FileStore store(tmp.path());
    // A directory at the file's path exists but cannot be read as a file, so the failure must not
    // pass for a missing login.
    if (c.file == "<dir>") {
      ASSERT_TRUE(base::MkdirAll(store.Path()).has_value());
    } else if (c.file) {
      MustWrite(store.Path(), *c.file);
    }
    auto loaded = store.Load();
    ASSERT_FALSE(loaded.has_value());
    const base::Error& err = loaded.error();
    if (c.want_prefix.empty()) {
      EXPECT_TRUE(err.SameAs(ErrNotLoggedIn)) << err.message();
    } else {
      EXPECT_FALSE(base::Is(err, ErrNotLoggedIn));
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(err.message().rfind(c.want_prefix, 0), 0u) << err.message();
      EXPECT_EQ(err.message().find(kSecret), std::string::npos) << err.message();
    }
  }
}

TEST(FileStoreTest, SaveFailuresLeaveTheOldFileAndNoTemporaryFile) {
  struct Case {
    std::string name;
    // Puts an obstacle into the temporary directory `root`; returns the data dir.
    std::string (*arrange)(const std::string& root);
    Credentials login;
    std::string want_prefix;
    bool old_file_kept;  // a previous login was saved first and must survive
    bool full_disk = false;
  };
  const std::vector<Case> cases = {
      {"data dir is a file",
       [](const std::string& root) {
         const std::string dir = Join(root, "data");
         MustWrite(dir, "x");
         return dir;
       },
       FullLogin(), "create data dir: ", false},
      {"temporary file cannot be written",
       [](const std::string& root) {
         // Runs before the growth limit is set up, so the old login is written normally and only
         // the second save fails.
         EXPECT_TRUE(FileStore(root).Save(MinimalLogin("tok-OLD")).has_value());
         return root;
       },
       FullLogin(), "write credentials: ", true, true},
      {"rename over a directory fails",
       [](const std::string& root) {
         // A plain file cannot be renamed over a directory. The temporary file is complete by
         // then, which makes this a commit error and not a write error.
         EXPECT_TRUE(base::MkdirAll(Join(root, "credentials.json", "inside")).has_value());
         return root;
       },
       FullLogin(), "commit credentials: ", false},
      {"expiry beyond year 9999",
       [](const std::string& root) {
         EXPECT_TRUE(FileStore(root).Save(MinimalLogin("tok-OLD")).has_value());
         return root;
       },
       [] {
         Credentials c = FullLogin();
         // One second past the last that a four-digit year can hold; encoding fails before the
         // file is touched, so tok-OLD survives.
         c.ExpiresAt = base::Time::Unix(253402300800);  // 10000-01-01
         return c;
       }(),
       "encode credentials: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string data_dir = c.arrange(tmp.path());
    FileStore store(data_dir);
    base::Status st;
    {
      // The scope ends the limit right after Save, so that the checks below run without it.
      std::optional<base::testing::NoFileGrowth> full;
      if (c.full_disk) full.emplace();
      st = store.Save(c.login);
    }
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message().rfind(c.want_prefix, 0), 0u) << st.error().message();
    EXPECT_EQ(st.error().message().find("tok-ACCESS"), std::string::npos);
    if (c.old_file_kept) {
      auto loaded = store.Load();
      ASSERT_TRUE(loaded.has_value());
      EXPECT_EQ(loaded->Token, "tok-OLD");
    }
    // In the first case the data directory's path is a plain file, so there is nothing to list; a
    // failed Stat falls back to an empty FileInfo.
    if (base::Stat(data_dir).value_or(base::FileInfo{}).IsDir()) {
      for (const std::string& name : ListDir(data_dir)) {
        EXPECT_FALSE(name.ends_with(".tmp")) << "a temporary file was left behind: " << name;
      }
    }
  }
}

TEST(FileStoreTest, Clear) {
  struct Case {
    std::string name;
    void (*arrange)(const FileStore& store);
    std::string want_error_prefix;  // empty: success
  };
  const std::vector<Case> cases = {
      {"stored login", [](const FileStore& s) { MustWrite(s.Path(), "{}"); }, ""},
      {"nothing stored", [](const FileStore&) {}, ""},
      {"data dir missing", [](const FileStore&) {}, ""},
      {"a non-empty directory in its place",
       [](const FileStore& s) {
         // ASSERT_TRUE returns from the enclosing function without a value, so it can be used here
         // only because the lambda returns void.
         ASSERT_TRUE(base::MkdirAll(Join(s.Path(), "inside")).has_value());
       },
       "remove credentials: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The row's name selects the path: with "data dir missing" the directory is never created, and
    // Clear must still succeed.
    const std::string dir = c.name == "data dir missing" ? Join(tmp.path(), "missing") : tmp.path();
    FileStore store(dir);
    c.arrange(store);
    auto st = store.Clear();
    if (c.want_error_prefix.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      // If the existence check itself fails, value_or(true) counts the file as present and the
      // test fails.
      EXPECT_FALSE(base::Exists(store.Path()).value_or(true));
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().message().rfind(c.want_error_prefix, 0), 0u) << st.error().message();
    }
  }
}

TEST(FileStoreTest, ClearLeavesATemporaryFileAlone) {
  TempDir tmp;
  FileStore store(tmp.path());
  MustWrite(store.Path(), "{}");
  // Stands for what a crashed save leaves behind. Clear must keep it, and Load must not take it
  // for a login.
  MustWrite(store.Path() + ".tmp", "{}");
  ASSERT_TRUE(store.Clear().has_value());
  EXPECT_EQ(ListDir(tmp.path()), std::vector<std::string>{"credentials.json.tmp"});
  auto loaded = store.Load();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_TRUE(loaded.error().SameAs(ErrNotLoggedIn));
}

TEST(FileStoreTest, DescriptionNamesTheFile) {
  EXPECT_EQ(FileStore("/home/u/.strovia").Description(), "file /home/u/.strovia/credentials.json");
  // A trailing slash on the directory must not double the separator in the path.
  EXPECT_EQ(FileStore("/home/u/.strovia/").Description(), "file /home/u/.strovia/credentials.json");
}

}  // namespace
}  // namespace strovia::credentials
