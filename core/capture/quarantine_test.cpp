/*
 * Checks what a reconciliation pass does with sources their parser calls malformed: the failure
 * row, the kept copy or bundle, the pinned import state and the counts in the summary. The tests
 * run whole passes over an archive in a temporary directory and then read the rows and blobs back.
 * The last one calls preserveFailureSource directly to cover the choice between copy and bundle.
 * Passes share state only through the archive, so running several in a row shows how a recorded
 * failure steers the next one.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sql/sql.h"
#include "core/capture/reconcile_testing.h"
#include "core/capture/reconciler.h"
#include "core/parsers/parser.h"
#include "core/store/tables/import_state.h"

namespace strovia::capture {
namespace {

using testing::Archive;
using testing::CodexRollout;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using testing::kMalformedRollout;
using ::testing::StartsWith;

// Returns the failure rows of every source, so a size check also proves that no other file was
// recorded.
std::vector<sqlite::ImportFailure> Failures(Archive& a) {
  auto got = sqlite::ListImportFailures(*a.store);
  EXPECT_TRUE(got) << got.error().message();
  return got ? *got : std::vector<sqlite::ImportFailure>{};
}

// Follows one file through its whole life: imported, broken, left unchanged, retried on request,
// and mended.
TEST(Quarantine, MalformedRolloutIsKeptPinnedAndRetriedOnlyWhenItChanges) {
  Archive a;
  const std::string path = a.WriteRollout(1, CodexRollout(1));
  Reconciler r = a.Codex(/*raw=*/true);
  ASSERT_EQ(r.Reconcile(base::Context::Background()).Summary.Imported, 1);
  const sqlite::ImportState good = a.State("codex", path);

  // Thread 1 again, so the same path is overwritten and the pass meets a file whose stored state
  // has an older watermark.
  a.WriteRollout(1, kMalformedRollout);
  ReconcileResult bad = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(bad.Status);
  EXPECT_EQ(bad.Summary.Failed, 0) << "set aside, not failed";
  EXPECT_EQ(bad.Summary.Quarantined, 1);
  ASSERT_EQ(bad.Summary.NewlyQuarantined.size(), 1u);
  EXPECT_TRUE(base::Is(bad.Summary.NewlyQuarantined[0].Err, parsers::ErrMalformedSource));

  auto failures = Failures(a);
  ASSERT_EQ(failures.size(), 1u);
  const sqlite::ImportFailure& f = failures[0];
  // Computed from the file on disk, independently of the pass, to show that the failure belongs to
  // the malformed version and not to the good one.
  const std::string watermark = *internal::sourceFileWatermark("codex", path);
  EXPECT_EQ(f.SourcePath, path);
  EXPECT_EQ(f.Watermark, watermark);
  EXPECT_EQ(f.Error, bad.Summary.NewlyQuarantined[0].Err.message());
  EXPECT_THAT(f.BlobPath, EndsWith(".jsonl"));
  EXPECT_THAT(f.BlobPath, StartsWith(a.BlobDir()));
  EXPECT_EQ(testing::ReadFile(f.BlobPath), kMalformedRollout);
  EXPECT_EQ(f.Bytes, static_cast<int64_t>(kMalformedRollout.size()));
  EXPECT_EQ(f.ContentHash, base::ContentHash(kMalformedRollout));
  EXPECT_EQ(f.FailedAt, a.PassTime);
  // The whole map is compared, which also proves that a plain copy records no
  // failure_bundle_format. The source and the reconciler both leave the hint and machine blank, so
  // the defaults appear.
  EXPECT_EQ(f.Metadata, (schema::StringMap{{"kind", "parse_failure"},
                                           {"parser_version", Archive::CodexVersion(path)},
                                           {"account_hint", "local"},
                                           {"machine_id", "machine_unconfigured"}}));

  // Pinned to the failing file, still linked to the session it had.
  const sqlite::ImportState pinned = a.State("codex", path);
  EXPECT_EQ(pinned.Watermark, watermark);
  EXPECT_EQ(pinned.ParserVersion, Archive::CodexVersion(path));
  // quarantineFailure copies the session id and parse offset from the stored state, so the
  // archived session keeps its link to the file.
  EXPECT_EQ(pinned.SessionID, good.SessionID);
  EXPECT_EQ(pinned.ParseOffset, good.ParseOffset);
  EXPECT_TRUE(pinned.RawPreserved);

  // Unchanged, it is never reported as up to date. The daemon's passes
  // count it as quarantined, not failed, without parsing the file again
  // (the row keeps its first time) and without news of it; an import the
  // user asks for tries it again, and fails with the error it failed with.
  for (bool retry : {false, true}) {
    SCOPED_TRACE(retry ? "tried again" : "recorded failure");
    Reconciler later = r;
    later.RetryQuarantined = retry;
    // Each round has its own time, so FailedAt tells whether the row was rewritten: one hour later
    // it still holds PassTime, while the retry at two hours stamps its own.
    const base::Time later_time = a.PassTime.Add(retry ? 2 * base::kHour : base::kHour);
    later.Now = [later_time] { return later_time; };
    ReconcileResult again = later.Reconcile(base::Context::Background());
    ASSERT_TRUE(again.Status);
    EXPECT_EQ(again.Summary.Skipped, 0);
    EXPECT_EQ(again.Summary.Imported, 0);
    // Empty in both rounds: without a retry the file never reaches the importer, and with one the
    // failure is reported under Errors instead.
    EXPECT_TRUE(again.Summary.NewlyQuarantined.empty());
    if (!retry) {
      EXPECT_EQ(again.Summary.Failed, 0);
      EXPECT_EQ(again.Summary.Quarantined, 1);
      EXPECT_TRUE(again.Summary.Errors.empty());
    } else {
      EXPECT_EQ(again.Summary.Quarantined, 0);
      ASSERT_EQ(again.Summary.Failed, 1);
      EXPECT_EQ(again.Summary.Errors[0].Path, path);
      EXPECT_EQ(again.Summary.Errors[0].Err.message(), f.Error);
      EXPECT_TRUE(base::Is(again.Summary.Errors[0].Err, parsers::ErrMalformedSource));
    }
    auto now_failed = Failures(a);
    ASSERT_EQ(now_failed.size(), 1u);
    EXPECT_EQ(now_failed[0].FailedAt, retry ? later_time : a.PassTime);
    EXPECT_EQ(a.State("codex", path).SessionID, good.SessionID);
  }

  // Mended: imported again, and the failure is forgotten.
  a.WriteRollout(1, CodexRollout(1, 3));
  // The new content changes the watermark, so the file is imported without RetryQuarantined. The
  // failure row is deleted in the same transaction that records the new state.
  ReconcileResult mended = r.Reconcile(base::Context::Background());
  EXPECT_EQ(mended.Summary.Imported, 1);
  EXPECT_TRUE(Failures(a).empty());
  // The mended rollout has the same thread id, so it lands in the session it had before.
  EXPECT_EQ(a.State("codex", path).SessionID, good.SessionID);
}

// The copy is made before either row is written, so when it fails there is no failure row and no
// pinned state, and the next pass treats the file as new.
TEST(Quarantine, CopyThatCannotBeKeptLeavesNothingRecorded) {
  Archive a;
  const std::string path = a.WriteRollout(1, kMalformedRollout);
  Reconciler r = a.Codex();
  r.BlobDir = a.dir.Write("blobs-is-a-file");  // the blob store cannot be made here

  ReconcileResult got = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(got.Status);
  ASSERT_EQ(got.Summary.Failed, 1);
  const base::Error& err = got.Summary.Errors[0].Err;
  // The combined message wraps the parse error, so the error kind can still be tested after the
  // quarantine text is added.
  EXPECT_TRUE(base::Is(err, parsers::ErrMalformedSource));
  EXPECT_THAT(err.message(), HasSubstr("; quarantine failed: "));
  EXPECT_THAT(err.message(), StartsWith("parse codex"));
  EXPECT_TRUE(Failures(a).empty());
  EXPECT_FALSE(a.HasState("codex", path));
}

TEST(Quarantine, MalformedHermesDatabaseIsOnlyRecordedAndReadAgain) {
  Archive a;
  const std::string db = a.dir.Path("hermes/state.db");
  a.dir.Mkdir("hermes");
  {
    // The inner scope closes the connection before the first pass reads the file. The database is
    // valid SQLite, but its only table is an unrelated one.
    auto conn = sql::Connection::Open(db);
    ASSERT_TRUE(conn) << conn.error().message();
    ASSERT_TRUE(conn->Exec("CREATE TABLE other (id);"));
  }
  Reconciler r = a.Codex(/*raw=*/true);
  // The source carries its own account and machine, which take precedence over the reconciler's
  // values and the defaults.
  r.Sources = {SourceConfig{"hermes", a.dir.Path("hermes"), "", "work", "mac-1"}};

  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    ReconcileResult got = r.Reconcile(base::Context::Background());
    ASSERT_TRUE(got.Status);
    EXPECT_EQ(got.Summary.Failed, 0);
    EXPECT_EQ(got.Summary.Quarantined, 1) << "read again on every pass";
    // Set aside once: the passes after it fail the same bytes, which is no
    // news.
    ASSERT_EQ(got.Summary.NewlyQuarantined.size(), pass == 0 ? 1u : 0u);
    if (pass == 0) {
      EXPECT_TRUE(base::Is(got.Summary.NewlyQuarantined[0].Err, parsers::ErrMalformedSource))
          << got.Summary.NewlyQuarantined[0].Err.message();
    }
    auto failures = Failures(a);
    ASSERT_EQ(failures.size(), 1u);
    // Raw preservation is on, yet no blob is kept, because this agent's database is marked to be
    // reread until it imports.
    EXPECT_EQ(failures[0].BlobPath, "");
    EXPECT_EQ(failures[0].Bytes, 0);
    EXPECT_EQ(failures[0].Metadata.count("failure_bundle_format"), 0u);
    EXPECT_EQ(failures[0].Metadata.at("account_hint"), "work");
    EXPECT_EQ(failures[0].Metadata.at("machine_id"), "mac-1");
    // With no state pinned, the next pass imports the database again. Only the failure row with
    // the same watermark tells that pass the failure is already known.
    EXPECT_FALSE(a.HasState("hermes", db));
  }
}

TEST(Quarantine, MalformedLegacyOpenCodeSessionKeepsItsBundle) {
  Archive a;
  const std::string session = a.dir.Write("oc/storage/session/p1/ses_a.json", "not json");
  Reconciler r = a.Codex(/*raw=*/true);
  r.Sources = {SourceConfig{"opencode", a.dir.Path("oc"), "", "", ""}};
  // The source's own hint is blank, so the reconciler's "team" is used instead of the default.
  r.AccountHint = "team";

  ReconcileResult got = r.Reconcile(base::Context::Background());
  ASSERT_TRUE(got.Status);
  EXPECT_EQ(got.Summary.Quarantined, 1);
  auto failures = Failures(a);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].Metadata.at("failure_bundle_format"), "opencode_legacy_failure_bundle_v1");
  EXPECT_EQ(failures[0].Metadata.at("account_hint"), "team");
  EXPECT_THAT(failures[0].BlobPath, EndsWith(".json"));
  EXPECT_THAT(testing::ReadFile(failures[0].BlobPath),
              HasSubstr("opencode_legacy_failure_bundle_v1"));
  // The state is pinned even though this file never imported and there was no earlier state to
  // copy from.
  EXPECT_TRUE(a.HasState("opencode", session));
}

// Creates the parent directories first, then a small database with one table and one row. A failed
// assertion ends only this helper, not the calling test.
void MakeDatabase(const std::string& path) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  auto conn = sql::Connection::Open(path);
  ASSERT_TRUE(conn) << conn.error().message();
  ASSERT_TRUE(conn->Exec("CREATE TABLE t (x); INSERT INTO t VALUES (1);"));
}

TEST(PreserveFailureSource, KeepsBundlesOrCopies) {
  Archive a;
  const std::string plain = a.dir.Write("src/notes", "plain bytes");
  const std::string json = a.dir.Write("src/chat.JSON", "{}");
  // Deliberately broken JSON: the bundle must be built from a session file that does not parse.
  const std::string legacy = a.dir.Write("oc/storage/session/p1/ses_a.json", "{");
  const std::string t3 = a.dir.Path("t3/state.sqlite");
  const std::string opencode = a.dir.Path("oc/opencode.db");
  MakeDatabase(t3);
  MakeDatabase(opencode);
  struct Case {
    const char* type;
    std::string path;
    const char* want_error;  // prefix; empty: kept
    const char* want_ext;
    const char* want_format;  // blank: a plain copy of the file
  };
  // A path under storage/session is treated as a session file before the agent's database is
  // considered, which is why one type yields two formats. The last case shows that the path alone
  // decides this: gone.json does not exist, yet its error names the legacy bundle. Types without a
  // bundle get a copy that keeps the extension as written, including ".JSON" or none at all.
  const Case cases[] = {
      {"pi", plain, "", "", ""},
      {"cursor", json, "", ".JSON", ""},
      {"t3_code", t3, "", ".json", "strovia_t3_code_failure_bundle_v1"},
      {"opencode", opencode, "", ".json", "strovia_opencode_failure_bundle_v1"},
      {"opencode", legacy, "", ".json", "opencode_legacy_failure_bundle_v1"},
      {"t3_code", a.dir.Path("t3/missing.sqlite"), "build T3 Code failure bundle: ", "", ""},
      {"opencode", a.dir.Path("oc/missing.db"), "build OpenCode failure bundle: ", "", ""},
      {"opencode", a.dir.Path("oc/storage/session/p1/gone.json"),
       "build legacy OpenCode failure bundle: ", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto kept = internal::preserveFailureSource(a.BlobDir(), c.type, c.path);
    if (*c.want_error != '\0') {
      ASSERT_FALSE(kept);
      EXPECT_THAT(kept.error().message(), StartsWith(c.want_error));
      continue;
    }
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(kept->BundleFormat, c.want_format);
    const std::string stored = testing::ReadFile(kept->BlobPath);
    // A copy must equal its source byte for byte, while a bundle is only checked for naming its
    // own format.
    if (*c.want_format == '\0') {
      EXPECT_EQ(stored, testing::ReadFile(c.path)) << "an exact copy";
    } else {
      EXPECT_THAT(stored, HasSubstr(c.want_format));
    }
    // Hash, path and size must describe the stored blob, which for a bundle differs from the
    // source file. The hash without its "sha256:" prefix, followed by the extension, is the file
    // name under sha256/.
    EXPECT_EQ(kept->ContentHash, base::ContentHash(stored));
    EXPECT_EQ(kept->BlobPath, a.BlobDir() + "/sha256/" + kept->ContentHash.substr(7) + c.want_ext);
    EXPECT_EQ(kept->Bytes, static_cast<int64_t>(stored.size()));
  }
}

}  // namespace
}  // namespace strovia::capture
