/*
 * Pins the file rules of restore against real temporary files and tables of cases, and the mapping
 * from errors to the short codes a restore reports. The tables name each row through SCOPED_TRACE,
 * so a failing row can be told apart. The tests share no state: those that need files create their
 * own temporary directory. The error cases build wrapped errors by hand, so no full disk or locked
 * database is needed to reach them.
 */
#include "core/restore/staging_files.h"

#include <errno.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cctype>

#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/files_testing.h"
#include "core/base/path.h"
#include "core/base/sql/sql.h"
#include "core/restore/restore_errors.h"
#include "core/restore/runner_testing.h"

namespace strovia::restore {
namespace {

using testing::Sha256Hex;

TEST(SafeID, IsTheFirstHalfOfTheSha256InHex) {
  // A literal value fixes the hash and the length without going through the test helper that the
  // next expectation relies on.
  EXPECT_EQ(safeID(""), "e3b0c44298fc1c149afbf4c8996fb924");
  EXPECT_EQ(safeID("../../etc/passwd"), Sha256Hex("../../etc/passwd").substr(0, 32));
}

TEST(SourceExtension, FollowsContentTypeFormatKindAndType) {
  struct Case {
    const char* name;
    Artifact a;
    const char* want;
  };
  // Fields a row leaves out keep their defaults, so the row reaches the later rules. "claude_code"
  // with "growing_log_segment" matches no format, kind or media rule and gets ".jsonl" from its
  // agent, whereas "Codex" finds no agent, because the lookup is case-sensitive, and ends at
  // ".json".
  const Case cases[] = {
      {"tar in any case",
       {.SourceType = "codex", .SourceFormat = "jsonl", .ContentType = "Application/X-Tar"},
       ".tar"},
      {"jsonl format", {.SourceType = "hermes", .SourceFormat = " JSONL "}, ".jsonl"},
      {"json-lines format", {.SourceType = "cline", .SourceFormat = "json-lines"}, ".jsonl"},
      {"sqlite format", {.SourceType = "codex", .SourceFormat = "SQLite db"}, ".db"},
      {"sqlite snapshot kind", {.SourceType = "hermes", .ArtifactKind = "sqlite_snapshot"}, ".db"},
      {"transcript type",
       {.SourceType = "claude_code", .SourceFormat = "growing_log_segment"},
       ".jsonl"},
      {"Cursor export lines", {.SourceType = "cursor"}, ".jsonl"},
      {"Pi transcript", {.SourceType = "pi"}, ".jsonl"},
      {"Cline task file", {.SourceType = "cline"}, ".json"},
      {"type compared exactly", {.SourceType = "Codex"}, ".json"},
      {"projection", {.SourceType = "hermes", .SourceFormat = "source_native_projection"}, ".json"},
      // Files backed up whole, as capture describes them: by the media type
      // of their name, whatever their agent's transcripts are.
      {"Claude Code memory",
       {.SourceType = "claude_code",
        .ArtifactKind = "immutable_file",
        .SourceFormat = "immutable_file",
        .ContentType = "text/markdown"},
       ".md"},
      {"Codex memory in another case",
       {.SourceType = "codex", .ArtifactKind = "immutable_file", .ContentType = " Text/Markdown"},
       ".md"},
      {"Cursor export document",
       {.SourceType = "cursor",
        .ArtifactKind = "immutable_file",
        .SourceFormat = "immutable_file",
        .ContentType = "application/json"},
       ".json"},
      {"Cursor export lines whole",
       {.SourceType = "cursor",
        .ArtifactKind = "immutable_file",
        .ContentType = "application/x-ndjson"},
       ".jsonl"},
      {"OpenCode projection document",
       {.SourceType = "opencode",
        .ArtifactKind = "source_native_projection",
        .ContentType = "application/json"},
       ".json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sourceExtension(c.a), c.want);
  }
}

TEST(EnsureWithin, AcceptsTheBaseAndWhatLiesBelowIt) {
  struct Case {
    const char* base;
    const char* path;
    bool ok;
  };
  // "/data/../etc" is refused because it is cleaned to "/etc" before the comparison, and
  // "/data2/x" because a shared string prefix is not a shared directory. A relative base is
  // resolved against the working directory, so the last row holds only when the tests do not run
  // in "/", where "data" and "/data" are the same place.
  const Case cases[] = {
      {"/data", "/data", true},         {"/data", "/data/a/b", true},
      {"/data/", "/data/a/../b", true}, {"/data", "/data/../etc", false},
      {"/data", "/data2/x", false},     {"/data", "/", false},
      {"data", "data/x", true},         {"data", "/data/x", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " " + c.path);
    auto st = ensureWithin(c.base, c.path);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      // The message is the bare code, with no path in it.
      EXPECT_EQ(st.error().message(), "path_scope");
    }
  }
}

TEST(VerifyFile, ChecksSizeAndDigestInEveryAcceptedSpelling) {
  base::testing::TempDir dir;
  const std::string path = base::filepath::Join(dir.path(), "f");
  // These are 15 bytes, newline included, which is the size the accepted rows below give.
  const std::string bytes = "restored bytes\n";
  ASSERT_TRUE(base::WriteFile(path, bytes));
  const std::string hex = Sha256Hex(bytes);
  std::string upper = hex;
  // toupper is defined only for values an unsigned char can hold (and EOF), hence the cast from a
  // possibly signed char.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* name;
    int64_t size;
    std::string checksum;
    bool ok;
  };
  // The 14 and 16 rows carry the right digest, so only the size can make them fail. The other
  // refused rows have the right size and fail on the checksum.
  const Case cases[] = {
      {"bare", 15, hex, true},
      {"upper-case digits", 15, upper, true},
      {"prefixed", 15, "sha256:" + upper, true},
      {"surrounding blanks", 15, "  sha256:" + hex + " ", true},
      {"prefix in capitals", 15, "SHA256:" + hex, false},
      {"prefix alone", 15, "sha256:", false},
      {"empty", 15, "", false},
      {"other digest", 15, Sha256Hex("other"), false},
      {"shorter size", 14, hex, false},
      {"longer size", 16, hex, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = verifyFile(path, c.size, c.checksum);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      // Every refusal in the table is the same sentinel, whether the size or the checksum was
      // wrong.
      EXPECT_TRUE(base::Is(st.error(), ErrRestoreChecksumMismatch)) << st.error().message();
    }
  }
  // A file that cannot be opened keeps its own error instead of the mismatch sentinel, so a caller
  // can tell an absent file from a damaged one.
  auto missing = verifyFile(path + ".gone", 15, hex);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::Is(missing.error(), base::ErrNotExist));
}

TEST(RegularFile, RefusesEverythingButARegularFile) {
  base::testing::TempDir dir;
  const std::string file = base::filepath::Join(dir.path(), "f");
  const std::string link = base::filepath::Join(dir.path(), "l");
  ASSERT_TRUE(base::WriteFile(file, "x"));
  // The link points at a file that is accepted under its own name, so its refusal below comes from
  // the link itself not being followed.
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_TRUE(regularFile(file));
  for (const std::string& p : {link, dir.path()}) {
    auto got = regularFile(p);
    ASSERT_FALSE(got) << p;
    EXPECT_EQ(got.error().message(), "not a regular local restore file");
  }
  // The failed status lookup is passed on unchanged, so absence stays distinct from the wrong kind
  // of file.
  EXPECT_TRUE(base::Is(regularFile(file + ".gone").error(), base::ErrNotExist));
}

// Three rules meet here: a local write failure outranks any code in the text, otherwise a known
// code word found in the message is used, and anything else becomes "restore_failed".
TEST(RestoreErrorCode, NamesEveryFailureByOneCode) {
  struct Case {
    const char* name;
    base::Error err;
    const char* want;
  };
  // Where two code words occur, their rank decides and not their position: "size_mismatch after
  // staging_limit" gives "staging_limit". Matching ignores case and also sees ids, so
  // "art-staging_limit" counts. Words such as "staging_unavailable" and "path_scope" are
  // deliberately expected to map to "restore_failed". ENOSPC, EFBIG, EROFS, EACCES and SQLITE_FULL
  // are write failures, while ENOENT and SQLITE_BUSY are not.
  const Case cases[] = {
      {"checksum sentinel, wrapped", base::Wrap(ErrRestoreChecksumMismatch, "stage"),
       "checksum_mismatch"},
      {"conflict sentinel", ErrRestoreConflict, "conflict"},
      {"download expired", base::NewError("download_expired"), "download_expired"},
      {"word inside a longer text", base::NewError("x: Download_Unavailable: y"),
       "download_unavailable"},
      {"first word of the list wins", base::NewError("size_mismatch after staging_limit"),
       "staging_limit"},
      {"parser failure", base::NewError("parse_restore_source: bad line"), "parse_restore_source"},
      {"an id that holds a word", itemFailure("art-staging_limit", "unavailable"), "staging_limit"},
      {"item failure", itemFailure("art-1", "unavailable"), "restore_failed"},
      {"staging unavailable", base::NewError("staging_unavailable"), "restore_failed"},
      {"path scope", base::NewError("path_scope"), "restore_failed"},
      {"store error", base::NewError("upsert restore staging state: disk I/O error"),
       "restore_failed"},
      // This machine's disk, whatever step was writing, and whatever words
      // the step's own text holds.
      {"a full disk under a download",
       codeError(kCodeStagingUnavailable, base::ErrnoError("write", "/d/a.part", ENOSPC)),
       "local_write_failed"},
      {"a file-size limit under a download that says unavailable",
       codeError(kCodeDownloadUnavailable, base::ErrnoError("write", "/d/a.part", EFBIG)),
       "local_write_failed"},
      {"a read-only blob store",
       base::Wrap(base::ErrnoError("open", "/d/blobs/x", EROFS), "preserve_restore_source"),
       "local_write_failed"},
      {"no permission", base::ErrnoError("mkdir", "/d/restore-staging", EACCES),
       "local_write_failed"},
      {"the archive's full disk under the importer",
       base::Wrap(base::WithPayload("database or disk is full",
                                    sql::SqliteError{SQLITE_FULL, SQLITE_FULL}),
                  "parse_restore_source"),
       "local_write_failed"},
      {"a missing file is no write failure",
       codeError(kCodeStagingMissing, base::ErrnoError("open", "/d/a", ENOENT)), "staging_missing"},
      {"a busy archive is no write failure",
       base::WithPayload("database is locked", sql::SqliteError{SQLITE_BUSY, SQLITE_BUSY}),
       "restore_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(restoreErrorCode(c.err), c.want);
  }
  // Success maps to the empty string, the same value a verified staging row holds as its error
  // code.
  EXPECT_EQ(restoreErrorCode(base::Status()), "");
  // The errno error is found beneath the code that wraps it, and the detail is that inner error's
  // text without the "staging_unavailable" around it.
  auto local = localWriteFailure(
      codeError(kCodeStagingUnavailable, base::ErrnoError("write", "/d/a.part", ENOSPC)));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Path, "/d/a.part");
  EXPECT_EQ(local->Detail, "write /d/a.part: no space left on device");
  // SQLite's error names no file, so the path stays empty. The detail follows from the SQLite code
  // and not from the error's own message, which is just "x" here.
  local = localWriteFailure(base::WithPayload("x", sql::SqliteError{SQLITE_FULL, SQLITE_FULL}));
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Path, "");
  EXPECT_EQ(local->Detail, "database or disk is full");
  // The id is part of the message text, which is why an id containing a code word is matched in
  // the table above.
  EXPECT_EQ(itemFailure("rm_1", "manifest_expired").message(), "restore rm_1: manifest_expired");
}

}  // namespace
}  // namespace strovia::restore
