/*
 * Runs the planner against a scratch store and real transcript files, with a fixed clock, and
 * checks the state, reason, totals and order it gives. The main tests set up many sessions, take
 * one preview and look entries up by session id. Others cover offload rows, nested source roots,
 * the reuse of hashes between previews, failures of the whole call and the JSON text. Sessions,
 * files and upload rows must be in place before the preview is taken, since it reads them afresh.
 */
#include "core/storageopt/planner.h"

#include <unistd.h>

#include <map>

#include <gtest/gtest.h>

#include "core/base/json/record.h"
#include "core/storageopt/storageopt_testing.h"
#include "core/store/cloudledger/source_offloads.h"

namespace strovia::storageopt {
namespace {

using testing::LongAgo;
using testing::Scratch;

// The default keep window is relied on to be 30 days; the cutoff expected below depends on it.
Policy ThirtyDays() {
  Policy p = DefaultPolicy();
  p.Enabled = true;
  return p;
}

// Gives lookup by id but loses the order, so tests of the order read Entries directly.
std::map<std::string, Entry> ByID(const Preview& p) {
  std::map<std::string, Entry> out;
  for (const Entry& e : p.Entries) out[e.SessionID] = e;
  return out;
}

// A failure is recorded but does not stop the test: the caller goes on with an empty preview, and
// its own checks then fail as well.
Preview MustPreview(Scratch& s, const Policy& policy = ThirtyDays()) {
  auto p = s.MakePlanner().Preview(base::Context::Background(), policy);
  EXPECT_TRUE(p.has_value()) << p.error().message();
  return p.value_or(Preview{});
}

TEST(StoragePlannerTest, ClassifiesEachSessionWithItsStateAndReason) {
  Scratch s;
  const base::Time now = s.clock().Now();
  const base::Time cutoff = now.Add(-30 * 24 * base::kHour);
  const std::string bytes = "{\"type\":\"session_meta\"}\n{\"type\":\"message\"}\n";

  s.AddBackedUp("eligible", bytes);
  // Left out of the table of wants below; it shows up only in the eligible totals.
  s.AddBackedUp("capitals", bytes);
  // The same session with its extension in capitals: accepted.
  {
    const std::string upper = s.WriteTranscript("upper.JSONL", bytes);
    s.AddSession("upper", upper);
    // The backup is added so that nothing but the extension could keep this session from being
    // eligible.
    s.AddUpload(s.CompleteUpload("upper", upper, bytes));
  }
  s.AddBackedUp("recent-session", bytes, now.Add(-base::kHour));
  {
    const std::string p = s.WriteTranscript("recent-file.jsonl", bytes, now.Add(-base::kHour));
    s.AddSession("recent-file", p);  // session old, file touched an hour ago
  }
  {
    // The file's time equals the cutoff to the instant, the edge at which a session still counts
    // as recent.
    const std::string p = s.WriteTranscript("at-cutoff.jsonl", bytes, cutoff);
    s.AddSession("at-cutoff", p);
  }
  {
    const std::string p = s.WriteTranscript("other.json", bytes);
    s.AddSession("json", p);
  }
  {
    // The link's target is an ordinary transcript inside the root, so only the link itself can be
    // the cause of the refusal.
    const std::string target = s.WriteTranscript("target.jsonl", bytes);
    const std::string link = s.root() + "/link.jsonl";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    s.AddSession("symlink", link);
  }
  {
    // This file has a matching verified copy, which shows that a good backup does not make up for
    // lying outside the source roots.
    const std::string outside = s.WriteTranscript(s.home() + "/elsewhere/out.jsonl", bytes);
    s.AddSession("outside", outside);
    s.AddUpload(s.CompleteUpload("outside", outside, bytes));
  }
  // The path is inside the root, but no file is ever written there.
  s.AddSession("missing", s.root() + "/gone.jsonl");
  s.AddSession("no-path", "");
  // A zero time blocks the session although its file exists, since its age cannot be judged.
  s.AddSession("no-time", s.WriteTranscript("no-time.jsonl", bytes), base::Time());
  s.AddSession("no-backup", s.WriteTranscript("no-backup.jsonl", bytes));
  {
    // The upload covers the text without the added line, as if the transcript had grown after its
    // backup.
    const std::string p = s.WriteTranscript("changed.jsonl", bytes + "{\"more\":1}\n");
    s.AddSession("changed", p);
    s.AddUpload(s.CompleteUpload("changed", p, bytes));
  }
  {
    const std::string p = s.WriteTranscript("quarantined.jsonl", bytes);
    s.AddSession("quarantined", p);
    auto u = s.CompleteUpload("quarantined", p, bytes);
    u.State = "quarantined";
    s.AddUpload(u);
  }
  // Another agent's session gets no entry, even with a file on disk.
  s.AddSession("claude", s.WriteTranscript("claude.jsonl", bytes), LongAgo(), "claude_code");

  const Preview preview = MustPreview(s);
  const auto entries = ByID(preview);
  // Each blocked row fails at a different check, so a change in the order of checks can show up
  // here as another reason.
  struct Want {
    const char* id;
    const char* state;
    const char* reason;
  } wants[] = {
      {"eligible", "eligible", ""},
      {"upper", "eligible", ""},
      {"recent-session", "recent", "within_keep_window"},
      {"recent-file", "recent", "within_keep_window"},
      {"at-cutoff", "recent", "within_keep_window"},
      {"json", "blocked", "unsupported_source"},
      {"symlink", "blocked", "source_path_unsafe"},
      {"outside", "blocked", "source_path_unsafe"},
      {"missing", "blocked", "source_missing"},
      {"no-path", "blocked", "source_path_missing"},
      {"no-time", "blocked", "session_timestamp_missing"},
      {"no-backup", "blocked", "backup_incomplete"},
      {"changed", "blocked", "source_changed_after_backup"},
      {"quarantined", "blocked", "backup_not_verified"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.id);
    auto it = entries.find(w.id);
    // Stops the test before the iterator is used, as reading through end() is undefined.
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->second.State, w.state);
    EXPECT_EQ(it->second.Reason, w.reason);
    EXPECT_EQ(it->second.SourceType, "codex");
  }
  EXPECT_EQ(entries.count("claude"), 0u);

  const Entry& recent_file = entries.at("recent-file");
  // The session itself is old, so this time can only have come from the file.
  EXPECT_EQ(recent_file.UpdatedAt, now.Add(-base::kHour));
  const Entry& eligible = entries.at("eligible");
  EXPECT_EQ(eligible.ArtifactIDs, std::vector<std::string>{"remote_eligible_1"});
  EXPECT_EQ(eligible.LatestGeneration, 1u);
  EXPECT_EQ(eligible.SourceRoot, s.root());
  EXPECT_EQ(eligible.SourcePath, s.root() + "/eligible.jsonl");
  EXPECT_EQ(eligible.SourceChecksum, testing::Sha256Hex(bytes));
  EXPECT_EQ(eligible.SourceMode, 0600u);
  EXPECT_EQ(eligible.SourceModifiedAt, LongAgo());
  EXPECT_TRUE(eligible.LocalAvailable);
  EXPECT_EQ(eligible.Bytes, static_cast<int64_t>(bytes.size()));

  EXPECT_EQ(preview.CutoffAt, cutoff);
  // The three are "eligible", "capitals" and "upper", all with the same bytes, hence three times
  // the size below.
  EXPECT_EQ(preview.EligibleSessions, 3);
  EXPECT_EQ(preview.EligibleBytes, 3 * static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(preview.RecentSessions, 3);
  // The nine blocked wants; the session of the other agent is in no count.
  EXPECT_EQ(preview.BlockedSessions, 9);
  // Entries whose file was examined: eligible, recent, and blocked only by
  // their backup ("no-backup", "changed", "quarantined").
  EXPECT_EQ(preview.LocalSessions, 3 + 3 + 3);
  // Eligible entries come first.
  ASSERT_GE(preview.Entries.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(preview.Entries[i].State, "eligible");
}

// Every session here has an old file and a good backup, so without its row each would be eligible.
// Any other state must come from the row, and the last two cases show which rows leave the file to
// decide.
TEST(StoragePlannerTest, OffloadRowsDecideBeforeTheFile) {
  Scratch s;
  const std::string bytes = "line\n";
  struct Case {
    const char* id;
    const char* row_state;
    bool keep_local;
    const char* state;
    const char* reason;
  } cases[] = {
      {"preparing", "preparing", false, "blocked", "lifecycle_recovery_required"},
      {"staged", "staged", false, "blocked", "lifecycle_recovery_required"},
      {"cloud", "cloud_only", false, "cloud_only", "already_cloud_only"},
      {"restoring", "restoring", false, "cloud_only", "already_cloud_only"},
      {"pinned", "available_local", true, "pinned", "kept_on_this_mac"},
      {"failed", "failed", false, "eligible", ""},
      {"local-unpinned", "available_local", false, "eligible", ""},
  };
  for (const Case& c : cases) {
    const std::string path = s.AddBackedUp(c.id, bytes);
    sqlite::SourceOffload row;
    row.SessionID = c.id;
    row.SourceType = "codex";
    row.SourceRoot = s.root();
    row.SourcePath = path;
    row.SourceBytes = 4096;  // what was offloaded; the file on disk may differ
    row.State = c.row_state;
    row.KeepLocal = c.keep_local;
    ASSERT_TRUE(sqlite::UpsertSourceOffload(s.store(), row).has_value());
  }
  const Preview preview = MustPreview(s);
  const auto entries = ByID(preview);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const Entry& e = entries.at(c.id);
    EXPECT_EQ(e.State, c.state);
    EXPECT_EQ(e.Reason, c.reason);
  }
  EXPECT_EQ(entries.at("cloud").Bytes, 4096);
  // The file is in fact still on disk in this test. The row settles the entry without a look at
  // the disk, so the entry is not marked local.
  EXPECT_FALSE(entries.at("cloud").LocalAvailable);
  // Five bytes, the size of the file on disk, and not the 4096 of the row.
  EXPECT_EQ(entries.at("pinned").Bytes, static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(entries.at("pinned").LocalAvailable);
  // "preparing" and "staged" are counted here and again among the blocked, so both numbers are 2.
  EXPECT_EQ(preview.RecoveringSessions, 2);
  EXPECT_EQ(preview.BlockedSessions, 2);
  EXPECT_EQ(preview.CloudOnlySessions, 2);
  // "cloud" and "restoring" each bring the row's 4096 bytes, 8192 in all.
  EXPECT_EQ(preview.CloudOnlyBytes, 2 * 4096);
  EXPECT_EQ(preview.PinnedSessions, 1);
}

TEST(StoragePlannerTest, NestedRootsGiveTheLongerRoot) {
  Scratch s;
  const std::string inner = s.root() + "/2026";
  s.sources().push_back(capture::SourceConfig{"codex", inner, "", "local", ""});
  // A root of another agent never holds a Codex transcript.
  s.sources().push_back(capture::SourceConfig{"claude_code", inner + "/01", "", "local", ""});
  const std::string bytes = "x\n";
  // The file lies under all three roots. The longest belongs to another agent, so the longer of
  // the two Codex roots must win.
  const std::string path = s.WriteTranscript("2026/01/t.jsonl", bytes);
  s.AddSession("t", path);
  s.AddUpload(s.CompleteUpload("t", path, bytes));
  const Preview preview = MustPreview(s);
  ASSERT_EQ(preview.Entries.size(), 1u);
  EXPECT_EQ(preview.Entries[0].State, "eligible");
  EXPECT_EQ(preview.Entries[0].SourceRoot, inner);
}

TEST(StoragePlannerTest, OrdersByStateThenAgeThenID) {
  Scratch s;
  const std::string bytes = "x\n";
  // Two sessions share a time so that the id has to decide between them, while "a-newer" has the
  // smallest id and must still come after both.
  s.AddBackedUp("b-old", bytes, LongAgo());
  s.AddBackedUp("a-newer", bytes, LongAgo().Add(base::kHour));
  s.AddBackedUp("c-old", bytes, LongAgo());
  s.AddBackedUp("recent", bytes, s.clock().Now());
  // It has no path and is blocked, which must put it last whatever its time.
  s.AddSession("blocked", "");
  std::vector<std::string> order;
  for (const Entry& e : MustPreview(s).Entries) order.push_back(e.SessionID);
  EXPECT_EQ(order, (std::vector<std::string>{"b-old", "c-old", "a-newer", "recent", "blocked"}));
}

// Counts the reads made by the hasher over four previews: 1 after the first two, then 2 and 3 as
// the file changes.
TEST(StoragePlannerTest, AnUnchangedFileIsReadOnce) {
  Scratch s;
  testing::CountingHasher counter;
  s.UseHasher(counter.fn());
  const std::string path = s.AddBackedUp("t", "one\ntwo\n");
  s.AddBackedUp("recent", "r\n", s.clock().Now());  // never hashed: recent

  EXPECT_EQ(MustPreview(s).EligibleSessions, 1);
  EXPECT_EQ(MustPreview(s).EligibleSessions, 1);
  EXPECT_EQ(*counter.reads, 1);

  // Any change of size or time is read again, and judged on the new bytes.
  ASSERT_TRUE(base::WriteFile(path, "one\ntwo\nthree\n").has_value());
  // Writing sets the file's time to the moment of the write, which could fall inside the keep
  // window and end the check before any hash. Setting it back keeps the file old, but one second
  // off its former time.
  testing::SetModTime(path, LongAgo().Add(base::kSecond));
  const Preview after = MustPreview(s);
  EXPECT_EQ(*counter.reads, 2);
  ASSERT_EQ(after.Entries.size(), 2u);
  // The changed transcript is last because blocked sorts after recent.
  EXPECT_EQ(after.Entries.back().Reason, "source_changed_after_backup");
  // Only the time changes now, not the content, and that alone must cause another read.
  testing::SetModTime(path, LongAgo().Add(2 * base::kSecond));
  (void)MustPreview(s);
  EXPECT_EQ(*counter.reads, 3);
}

TEST(StoragePlannerTest, FailsOnlyForTheStoreAndThePolicy) {
  Scratch s;
  // The policy passed here is valid, so the missing store is the only cause of failure.
  Planner none{.Store = nullptr, .Sources = {}};
  auto p = none.Preview(base::Context::Background(), ThirtyDays());
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "storage optimization store is required");

  Policy bad = ThirtyDays();
  // Zero is just below the smallest allowed value of 1.
  bad.KeepDays = 0;
  p = s.MakePlanner().Preview(base::Context::Background(), bad);
  ASSERT_FALSE(p.has_value());
  EXPECT_EQ(p.error().message(), "keep days must be between 1 and 36500");
}

// Compares literal text, so renaming or reordering a key breaks this test as it would change what
// the application receives.
TEST(StoragePlannerTest, SerialisesWithTheKeysTheApplicationReads) {
  Scratch s;
  s.AddBackedUp("t", "x\n");
  Preview p = MustPreview(s);
  auto text = json::Marshal(p);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(text->starts_with("{\"policy\":{\"version\":1,")) << *text;
  // The fixed clock stands at 1 March 2026, and 30 days earlier is 30 January.
  EXPECT_NE(text->find("\"cutoffAt\":\"2026-01-30T00:00:00Z\",\"localSessions\":1,"),
            std::string::npos)
      << *text;
  // An eligible entry has no reason key, and nothing for the engine leaks out.
  EXPECT_NE(
      text->find("\"entries\":[{\"sessionId\":\"t\",\"title\":\"title t\",\"sourceType\":\"codex\","
                 "\"updatedAt\":\"2026-01-01T00:00:00Z\",\"state\":\"eligible\",\"bytes\":2,"
                 "\"localAvailable\":true}]"),
      std::string::npos)
      << *text;

  // With no sessions the list must be written as an empty array, not as null or a missing key.
  Scratch empty;
  auto none = json::Marshal(MustPreview(empty));
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->ends_with("\"entries\":[]}")) << *none;
}

}  // namespace
}  // namespace strovia::storageopt
