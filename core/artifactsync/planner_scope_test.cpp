/*
 * Checks which files, sessions and stored jobs a planning pass treats as belonging to this
 * machine. The tests share a fixture that holds a store, a Codex root and a source list; they add
 * sessions and files to it and then either call the planner's scope methods directly or run a
 * whole pass. Direct calls need an index loaded after the sessions were added, since it does not
 * follow later changes. Whole passes show what scope does to the ledger, where a job that falls
 * out of it is blocked rather than deleted.
 */
#include "core/artifactsync/planner.h"

#include <functional>
#include <set>

#include "core/artifactsync/planner_identity.h"
#include "core/artifactsync/planner_testing.h"
#include "core/artifactsync/spool_path.h"
#include "core/store/cloudledger/artifact_uploads.h"
#include "core/store/cloudledger/sync_exclusions.h"
#include "core/store/tables/import_state.h"

namespace strovia::artifactsync::internal {
namespace {

using testing::kMachine;
using testing::PlannerTest;

TEST_F(PlannerTest, SelectedSourcesAndTheSourceOfAFile) {
  const std::string nested = codex_root_ + "/nested";
  // The first entry fails on its blank root and the second on its machine id, so two of the four
  // remain, in their configured order.
  sources_ = {
      {"codex", "  ", "blank", "", ""},
      {"codex", codex_root_, "other machine", "", "machine_other"},
      {"codex", codex_root_, "first", "", ""},
      {"codex", nested, "second", "", kMachine},
  };
  planner p = newPlanner(Config());
  auto selected = p.selectedSources();
  ASSERT_EQ(selected.size(), 2u);
  EXPECT_EQ(selected[0].SourceName, "first");
  EXPECT_EQ(selected[1].SourceName, "second");

  // A file under both selected sources belongs to the first.
  const std::string path = nested + "/s.jsonl";
  AddSession("s", path);
  Write(path, "a\n");
  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  // The nested root would be the closer match, but order decides and not depth.
  EXPECT_EQ(jobs[0].SourceRoot, codex_root_);

  capture::SourceFile file{"codex", path, "", "", "", ""};
  capture::SourceConfig mine{"codex", codex_root_, "", "", ""};
  EXPECT_TRUE(p.sourceMachineAllowed(file, mine));
  // Only the file's machine id changes, while the source stays unbound, so the refusal comes from
  // the file alone.
  file.MachineID = "machine_other";
  EXPECT_FALSE(p.sourceMachineAllowed(file, mine));
}

TEST_F(PlannerTest, SessionOfAFile) {
  const std::string shared = codex_root_ + "/shared.jsonl";
  const std::string foreign_only = codex_root_ + "/foreign.jsonl";
  const std::string no_meta = codex_root_ + "/nometa.jsonl";
  // The foreign session is added first, so taking simply the first entry for the shared path would
  // give the wrong one.
  AddSession("a-foreign", shared, "machine_other");
  AddSession("b-mine", shared);
  AddSession("c-foreign", foreign_only, "machine_other");
  AddSession("d-nometa", no_meta, kMachine, "codex", /*with_path=*/false);
  // This session has no path in its metadata, so the import state is the only link between it and
  // its file.
  sqlite::ImportState state;
  state.SourceType = "codex";
  state.SourcePath = no_meta;
  state.SessionID = "d-nometa";
  ASSERT_TRUE(sqlite::UpsertImportState(*store_, state));
  for (const auto& p : {shared, foreign_only, no_meta}) Write(p, "line\n");

  planner p = newPlanner(Config());
  auto index = p.loadSessionIndex(base::Context::Background());
  ASSERT_TRUE(index);
  struct Case {
    std::string path;
    const char* want;  // "" for none
  };
  const Case cases[] = {
      {shared, "b-mine"},
      {foreign_only, "c-foreign"},
      {no_meta, "d-nometa"},
      {codex_root_ + "/unknown.jsonl", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto s = p.sessionForFile(base::Context::Background(), "codex", c.path, *index);
    EXPECT_EQ(s ? s->ID : "", c.want);
  }

  // The foreign session is refused when planning: only two files get jobs.
  auto jobs = PlanOk();
  // A set, because the order of the jobs does not matter here, only which sessions they belong to.
  std::set<std::string> sessions;
  for (const auto& j : jobs) sessions.insert(j.SessionID);
  EXPECT_EQ(sessions, (std::set<std::string>{"b-mine", "d-nometa"}));
}

TEST_F(PlannerTest, SessionOfAParsedDatabaseSession) {
  const std::string db = dir_ + "/hermes/state.db";
  // Its stored path differs from the database being looked up, so a match by path would miss it.
  AddSession("h1", dir_ + "/hermes/elsewhere.db", kMachine, "hermes");
  AddSession("h2", db, kMachine, "hermes");
  AddSession("h3", db, "machine_other", "hermes");
  planner p = newPlanner(Config());
  auto index = p.loadSessionIndex(base::Context::Background());
  ASSERT_TRUE(index);

  parsers::ParsedSession parsed;
  parsed.Session.SourceSessionID = "src-h1";
  // Only h1 has this identity; it is taken though its path differs.
  auto s = p.sessionForParsed("hermes", db, parsed, *index);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "h1");
  // The path of h3 does match the database, but its identity is stored under the other machine's
  // id, which is not among those searched. The lookup then goes on to the parsed id.
  parsed.Session.SourceSessionID = "src-h3";  // of another machine only
  parsed.Session.ID = "h2";
  s = p.sessionForParsed("hermes", db, parsed, *index);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->ID, "h2") << "falls back to the parsed id";
  // With neither a matching identity nor an id there is nothing left to try, and h3 must not be
  // offered just because its path matches.
  parsed.Session.ID = "";
  EXPECT_FALSE(p.sessionForParsed("hermes", db, parsed, *index));
}

TEST_F(PlannerTest, JobsThatLeaveTheScopeAreBlocked) {
  const std::string kept = codex_root_ + "/kept.jsonl";
  const std::string local = codex_root_ + "/local.jsonl";
  AddSession("kept", kept);
  AddSession("local", local);
  Write(kept, "k\n");
  Write(local, "l\n");
  ASSERT_EQ(PlanOk().size(), 2u);
  auto ledger = Ledger();
  std::string kept_id, local_id;
  // Job ids are derived values, so each is picked out by its session. With two jobs in the ledger,
  // whatever is not "kept" is "local".
  for (auto& [id, job] : ledger) (job.SessionID == "kept" ? kept_id : local_id) = id;

  // A verified job of the local session stays; its unfinished one is
  // blocked and loses its spool file.
  sqlite::ArtifactUpload verified = ledger.at(local_id);
  // A new id and generation make this a second row next to the unfinished job, so one pass meets
  // both states for the same session.
  verified.ID = "artifact_verified";
  verified.Generation = 9;
  verified.State = "verified";
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, verified));
  const std::string spool_file = spoolDirectory(data_dir_) + "/" + local_id + ".bin";
  std::filesystem::create_directories(spoolDirectory(data_dir_));
  // The spool file is made by hand, since these are plain transcripts. It must lie in the spool
  // directory under the data directory, where removeSpoolPath is asked to remove it.
  Write(spool_file, "projection");
  sqlite::ArtifactUpload unfinished = ledger.at(local_id);
  unfinished.SpoolPath = spool_file;
  ASSERT_TRUE(sqlite::UpsertArtifactUpload(*store_, unfinished));
  // Excluding the session after planning is what moves its existing job out of scope; its file and
  // source stay as they were.
  ASSERT_TRUE(sqlite::ReplaceSyncExcludedSessions(*store_, {"local"}));

  auto jobs = PlanOk();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].ID, kept_id);
  ledger = Ledger();
  EXPECT_EQ(ledger.at("artifact_verified").State, "verified");
  const auto& blocked = ledger.at(local_id);
  EXPECT_EQ(blocked.State, "blocked");
  EXPECT_EQ(blocked.LastErrorCode, "scope_blocked");
  EXPECT_EQ(blocked.LastError, "scope_blocked");
  EXPECT_EQ(blocked.SpoolPath, "");
  EXPECT_FALSE(std::filesystem::exists(spool_file));
  EXPECT_EQ(ledger.at(kept_id).State, "planned");

  // Removing the source blocks the rest.
  sources_ = {{"codex", dir_ + "/elsewhere", "", "", ""}};
  // The new root exists but is empty, so the pass finds no files and the only change for the kept
  // job is that its path lies under no source.
  std::filesystem::create_directories(dir_ + "/elsewhere");
  EXPECT_TRUE(PlanOk().empty());
  EXPECT_EQ(Ledger().at(kept_id).State, "blocked");
}

TEST_F(PlannerTest, JobWithinScope) {
  AddSession("s", codex_root_ + "/s.jsonl");
  AddSession("f", codex_root_ + "/f.jsonl", "machine_other");
  // Two sources share one root and the first belongs to another machine. The search must pass over
  // it and reach the second, or even the unchanged job would count as out of scope.
  sources_ = {{"codex", codex_root_, "", "", "machine_other"}, {"codex", codex_root_, "", "", ""}};
  planner p = newPlanner(Config());
  auto index = p.loadSessionIndex(base::Context::Background());
  ASSERT_TRUE(index);
  sqlite::ArtifactUpload job;
  job.SourceType = "codex";
  job.SourceRoot = codex_root_;
  job.SourcePath = codex_root_ + "/s.jsonl";
  job.SessionID = "s";
  struct Case {
    const char* name;
    std::function<void(sqlite::ArtifactUpload&)> change;
    bool within;
  };
  const Case cases[] = {
      {"in scope", [](auto&) {}, true},
      {"blank root", [](auto& j) { j.SourceRoot = " "; }, false},
      {"other type", [](auto& j) { j.SourceType = "pi"; }, false},
      {"outside every source", [](auto& j) { j.SourcePath = "/elsewhere/s.jsonl"; }, false},
      {"unknown session", [](auto& j) { j.SessionID = "gone"; }, false},
      {"session of another machine", [](auto& j) { j.SessionID = "f"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case changes a fresh copy of the valid job in one field, so a refusal can be traced to
    // that field alone.
    sqlite::ArtifactUpload j = job;
    c.change(j);
    EXPECT_EQ(p.jobWithinScope(j, *index), c.within);
  }
}

}  // namespace
}  // namespace strovia::artifactsync::internal
