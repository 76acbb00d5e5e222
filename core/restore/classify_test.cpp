/*
 * Checks the classification against real files in a temporary directory. Fixture builds a session
 * that meets every condition for a backfill, and the table test spoils or varies that state row by
 * row to see which class comes out. The list test reuses the same fixture for ids, and the path
 * test needs no files because the comparison is by name only.
 */
#include "core/restore/classify.h"
#include "tests/support/temp_dir.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace strovia::restore {
namespace {

namespace fs = std::filesystem;

// MachineID stays blank, so the source accepts a session of any machine until a case sets it.
capture::SourceConfig Source(std::string type, std::string root) {
  capture::SourceConfig c;
  c.SourceType = std::move(type);
  c.Root = std::move(root);
  c.AccountHint = "local";
  return c;
}

// A codex root holding "a.jsonl", "dir.jsonl" (a directory) and a dangling
// link, reviewed and consented, with sync on for the source artifacts.
struct Fixture {
  // The root is given as the same string to the source, the consent and the reviewed list; the
  // consent is compared exactly, so a different spelling there would make the baseline fail.
  Fixture() {
    base_ = tmp_.path();
    root_ = base_ + "/codex";
    fs::create_directories(root_ + "/dir.jsonl");
    fs::create_directories(base_ + "/codex2");
    std::ofstream(root_ + "/a.jsonl") << "{}\n";
    // This file really exists, so a session pointing at it can only be turned down for lying
    // outside the root.
    std::ofstream(base_ + "/codex2/a.jsonl") << "{}\n";
    // The target is never created. The status query follows the link and fails, though the link
    // itself is there.
    fs::create_symlink(root_ + "/missing.jsonl", root_ + "/link.jsonl");

    sources_ = {Source("codex", root_)};
    consent_.Version = 1;
    consent_.SourceRoots = {root_};
    state_.Version = 1;
    state_.Enabled = true;
    state_.ReviewedSourceRoots = {root_};
    state_.DataClasses = {"source_artifacts"};
    session_.ID = "s1";
    session_.SourceType = "codex";
    session_.MachineID = "m1";
    session_.Metadata["source_path"] = root_ + "/a.jsonl";
  }
  testsupport::TempDir tmp_{"restore-classify"};
  std::string base_, root_;
  std::vector<capture::SourceConfig> sources_;
  consent::Record consent_;
  cloudsync::State state_;
  schema::Session session_;
};

// Most rows change one thing from the passing baseline, so a failing row points at a single
// condition.
TEST(ClassifyTest, ClassifiesByLocalEvidence) {
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string_view want;
    bool source_backed = false;
  };
  // Some rows depend on details of the fixture. In "//x/../a.jsonl" no "x" exists, so the file is
  // found only because the path is cleaned before the status query. The wider "claude_code" root
  // comes first and also holds the file, so its type mismatch settles the case although the
  // "codex" source would fit. Reviewing only the parent directory does not cover the root below
  // it.
  const std::vector<Case> cases = {
      {"present, same source, reviewed and consented", [](Fixture&) {}, kBackfillAvailable},
      {"the cloud's artifact wins", [](Fixture& t) { t.session_.ID.clear(); }, kSourceBacked, true},
      {"no source path", [](Fixture& t) { t.session_.Metadata.clear(); }, kNormalizedOnly},
      {"blank source path", [](Fixture& t) { t.session_.Metadata["source_path"] = "  "; },
       kNormalizedOnly},
      {"no source path and no id",
       [](Fixture& t) {
         // The path has to go as well: with full evidence a session without an id would still be
         // "backfill_available".
         t.session_.Metadata.clear();
         t.session_.ID.clear();
       },
       kUnavailable},
      {"sync disabled", [](Fixture& t) { t.state_.Enabled = false; }, kNormalizedOnly},
      {"no source_artifacts class", [](Fixture& t) { t.state_.DataClasses = {"other"}; },
       kNormalizedOnly},
      {"file gone", [](Fixture& t) { t.session_.Metadata["source_path"] = t.root_ + "/b.jsonl"; },
       kNormalizedOnly},
      {"dangling link counts as absent",
       [](Fixture& t) { t.session_.Metadata["source_path"] = t.root_ + "/link.jsonl"; },
       kNormalizedOnly},
      {"file replaced by a directory",
       [](Fixture& t) { t.session_.Metadata["source_path"] = t.root_ + "/dir.jsonl"; },
       kBackfillAvailable},
      {"source path is the root itself",
       [](Fixture& t) { t.session_.Metadata["source_path"] = t.root_; }, kBackfillAvailable},
      {"source path trimmed and cleaned",
       [](Fixture& t) { t.session_.Metadata["source_path"] = " " + t.root_ + "//x/../a.jsonl\n"; },
       kBackfillAvailable},
      {"sibling root with the same prefix is outside",
       [](Fixture& t) { t.session_.Metadata["source_path"] = t.base_ + "/codex2/a.jsonl"; },
       kNormalizedOnly},
      {"root trimmed and cleaned before it is compared",
       [](Fixture& t) { t.sources_[0].Root = " " + t.root_ + "/ "; }, kBackfillAvailable},
      {"blank root skipped for the next source",
       [](Fixture& t) { t.sources_.insert(t.sources_.begin(), Source("codex", " ")); },
       kBackfillAvailable},
      {"first holding source decides even when its type differs",
       [](Fixture& t) { t.sources_.insert(t.sources_.begin(), Source("claude_code", t.base_)); },
       kNormalizedOnly},
      {"session of another type", [](Fixture& t) { t.session_.SourceType = "claude_code"; },
       kNormalizedOnly},
      {"source of this machine", [](Fixture& t) { t.sources_[0].MachineID = "m1"; },
       kBackfillAvailable},
      {"source of another machine", [](Fixture& t) { t.sources_[0].MachineID = "m2"; },
       kNormalizedOnly},
      {"machine ids are not trimmed", [](Fixture& t) { t.sources_[0].MachineID = "m1 "; },
       kNormalizedOnly},
      {"reviewed root with a trailing slash still matches",
       [](Fixture& t) { t.state_.ReviewedSourceRoots = {t.root_ + "/"}; }, kBackfillAvailable},
      {"root not reviewed", [](Fixture& t) { t.state_.ReviewedSourceRoots = {t.base_}; },
       kNormalizedOnly},
      {"consent root with a trailing slash does not match",
       [](Fixture& t) { t.consent_.SourceRoots = {t.root_ + "/"}; }, kNormalizedOnly},
      {"no consented root", [](Fixture& t) { t.consent_.SourceRoots.clear(); }, kNormalizedOnly},
      {"no sources", [](Fixture& t) { t.sources_.clear(); }, kNormalizedOnly},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps one row's change from reaching the next.
    Fixture t;
    c.change(t);
    EXPECT_EQ(ClassifyLegacySession(c.source_backed, t.sources_, t.consent_, t.session_, t.state_),
              c.want);
  }
}

// " s2 " and "s2" collapse into one id, and "s1" comes out first although it is put in later. The
// id " " belongs to a session that qualifies, so only the trimming drops it.
TEST(ClassifyTest, BackfillIDsAreTrimmedUniqueAndSorted) {
  Fixture f;
  std::vector<schema::Session> sessions;
  for (const char* id : {" s2 ", "s2", "s1", " "}) {
    schema::Session s = f.session_;
    s.ID = id;
    sessions.push_back(s);
  }
  // "s0" would sort to the front if the session outside the root were let in.
  schema::Session elsewhere = f.session_;
  elsewhere.ID = "s0";
  elsewhere.Metadata["source_path"] = f.base_ + "/codex2/a.jsonl";
  sessions.push_back(elsewhere);

  EXPECT_EQ(BackfillAvailableSessionIDs(sessions, f.sources_, f.consent_, f.state_),
            (std::vector<std::string>{"s1", "s2"}));
  // Turning sync off clears `same_source` for every session, so the same input now gives an empty
  // list.
  f.state_.Enabled = false;
  EXPECT_TRUE(BackfillAvailableSessionIDs(sessions, f.sources_, f.consent_, f.state_).empty());
}

// "/ab" against "/a" gives "../ab" and "/a" against "/a/b" gives "..", the two forms that count as
// outside. "x" lies in "/" whatever the working directory is, and "~" is an ordinary name below
// that directory, so it holds "~/a" but not "/home/a".
TEST(PathWithinTest, ComparesAbsoluteNamesLexically) {
  struct Case {
    const char* path;
    const char* root;
    bool want;
  };
  const Case cases[] = {
      {"/a/b", "/a", true},   {"/a", "/a", true}, {"/ab", "/a", false},    {"/a/../b", "/a", false},
      {"/a/..b", "/a", true}, {"/x", "/", true},  {"/a", "/a/b", false},   {"x/y", "x", true},
      {"x", "/", true},       {"~/a", "~", true}, {"/home/a", "~", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " in " + c.root);
    EXPECT_EQ(internal::pathWithin(c.path, c.root), c.want);
  }
}

}  // namespace
}  // namespace strovia::restore
