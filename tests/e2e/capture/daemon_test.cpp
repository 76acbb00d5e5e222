// One capture pass of the daemon as a user's machine runs it: a home whose
// agent folders hold good transcripts next to entries that cannot be read,
// and transcripts in which two racing writes left two records on one line.
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/base/files.h"
#include "core/base/realworld_testing.h"
#include "core/base/sql/sql.h"
#include "core/store/layout/integrity_testing.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/archive_files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;

const std::string kRealWorld = STROVIA_REALWORLD_DIR;

int occurrences(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

void WriteDaemonFile(const std::string& path, const std::string& text) {
  ASSERT_TRUE(base::MkdirAll(path.substr(0, path.rfind('/'))).has_value()) << path;
  ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
}

// A Claude Code transcript whose assistant turn and the user's next turn
// share one line; "quokka" is only in the first of the two, "wombat" only in the second.
const char kGluedClaude[] =
    R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":"5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b","type":"user","message":{"role":"user","content":"Run the linter"},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"})"
    "\n"
    R"({"parentUuid":"u-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":"5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b","message":{"id":"msg_1","type":"message","role":"assistant","content":[{"type":"text","text":"Linting the quokka module."},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"npm run lint"}}]},"type":"assistant","uuid":"a-1","timestamp":"2026-03-02T09:00:02.000Z"})"
    R"({"parentUuid":"a-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":"5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b","type":"user","message":{"role":"user","content":"Now lint the wombat module too"},"uuid":"u-2","timestamp":"2026-03-02T09:00:05.000Z"})"
    "\n";

// A Pi session with the same race: "platypus" before the seam, "echidna" after.
const char kGluedPi[] =
    R"({"type":"session","version":3,"id":"glued-pi-session","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/api"})"
    "\n"
    R"({"type":"message","id":"g1","parentId":null,"timestamp":"2026-03-02T09:00:01.000Z","message":{"role":"user","content":"check the platypus build"}})"
    R"({"type":"message","id":"g2","parentId":"g1","timestamp":"2026-03-02T09:00:02.000Z","message":{"role":"assistant","content":[{"type":"text","text":"The echidna build passes."}]}})"
    "\n";

TEST(DaemonE2E, OnePassCapturesTheGoodSessionsPastEntriesItCannotRead) {
  STROVIA_REQUIRE_REALWORLD();
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string project = home + "/.claude/projects/-home-dev-api";
  WriteDaemonFile(project + "/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl", kGluedClaude);
  auto real = base::ReadFile(kRealWorld +
                             "/claude_code/codemie-write-edit-bash-flat-agents/-tmp-private/"
                             "4c2ddfdc-b619-4525-8d03-1950fb1b0257.jsonl");
  ASSERT_TRUE(real) << real.error().message();
  WriteDaemonFile(
      home + "/.claude/projects/-tmp-private/4c2ddfdc-b619-4525-8d03-1950fb1b0257.jsonl", *real);
  WriteDaemonFile(home + "/.pi/agent/sessions/--home-dev-api--/2026-03-02T09-00-00_glued.jsonl",
                  kGluedPi);
  // A link to a transcript that is gone, as an agent's cleanup leaves it.
  const std::string dangling = project + "/0dead000-0000-4000-8000-000000000000.jsonl";
  ASSERT_EQ(::symlink((tmp / "gone.jsonl").c_str(), dangling.c_str()), 0);
  // A folder the user cannot read; root reads it all the same.
  const std::string locked = home + "/.claude/projects/-locked";
  std::string other = kGluedClaude;
  for (size_t at; (at = other.find("5b2f0c1e")) != std::string::npos;)
    other.replace(at, 8, "1eaf0000");
  WriteDaemonFile(locked + "/1eaf0000-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl", other);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const bool root = ::geteuid() == 0;

  Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  ::chmod(locked.c_str(), 0700);
  // The good sessions go in, and the pass still says it failed: the status
  // agrees with the summary's failed count.
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  const int unreadable = root ? 1 : 2;
  const int captured = root ? 4 : 3;
  EXPECT_THAT(r.out, HasSubstr("capture scanned=" + std::to_string(captured) +
                               " imported=" + std::to_string(captured) +
                               " skipped=0 failed=" + std::to_string(unreadable) + "\n"));
  EXPECT_THAT(r.err,
              HasSubstr("capture failed: claude_code " + dangling + ": stat source file: stat " +
                        dangling + ": no such file or directory\n"));
  if (!root) {
    EXPECT_THAT(r.err, HasSubstr("capture failed: claude_code " + locked + ": open " + locked +
                                 ": permission denied\n"));
  }

  // Both halves of each glued line reached the archive.
  struct Want {
    std::string word, session;
  };
  for (const Want& w :
       {Want{"quokka", "claude_code:5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b"},
        Want{"wombat", "claude_code:5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b"},
        Want{"platypus", "pi:glued-pi-session"}, Want{"echidna", "pi:glued-pi-session"},
        Want{"three simple files", "claude_code:4c2ddfdc-b619-4525-8d03-1950fb1b0257"}}) {
    SCOPED_TRACE(w.word);
    Result found = RunStrovia({"search", w.word, "--flat", "--data-dir", d}, Env(home));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_THAT(found.out, MatchesRegex("(.*\n)?" + w.session + " .*\n(.*\n)*"));
  }

  // The next pass finds the captured files up to date and the bad entries bad.
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  Result again = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  ::chmod(locked.c_str(), 0700);
  EXPECT_EQ(again.status, 1) << again.err;
  EXPECT_THAT(again.out, HasSubstr("capture scanned=" + std::to_string(captured) +
                                   " imported=0 skipped=" + std::to_string(captured)));
}

// Without a sources file the daemon captures every agent root of the home,
// each profile directory's among them, whether or not the directory flags
// are given: a flag takes the place of the home's own root only.
TEST(DaemonE2E, WithoutASourcesFileEveryProfileRootIsCaptured) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string elsewhere = tmp / "elsewhere-projects";
  struct Placed {
    std::string path, word;
  };
  auto claude = [](const std::string& dir, const std::string& id, const std::string& word) {
    return Placed{dir + "/-home-dev-api/" + id + "-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl", word};
  };
  const std::vector<Placed> placed = {
      claude(home + "/.claude/projects", "1aaaaaaa", "aardvark"),
      claude(home + "/.claude-profiles/work/projects", "2bbbbbbb", "badger"),
      claude(home + "/.claude-profiles/play/projects", "3ccccccc", "caribou"),
      claude(elsewhere, "4ddddddd", "dingo"),
  };
  for (const Placed& p : placed) {
    std::string text = kGluedClaude;
    for (size_t at; (at = text.find("5b2f0c1e")) != std::string::npos;) {
      text.replace(at, 8, p.path.substr(p.path.rfind('/') + 1, 8));
    }
    for (size_t at; (at = text.find("quokka")) != std::string::npos;) text.replace(at, 6, p.word);
    WriteDaemonFile(p.path, text);
  }
  const std::string codex_profile = home +
                                    "/.codex-profiles/work/sessions/2026/03/02/"
                                    "rollout-2026-03-02T09-00-00-0194a1b2-c3d4-7e5f-8a9b-"
                                    "0c1d2e3f4a5b.jsonl";
  WriteDaemonFile(
      codex_profile,
      R"({"timestamp":"2026-03-02T09:00:01.000Z","type":"session_meta","payload":{"id":"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
      "\n"
      R"({"timestamp":"2026-03-02T09:00:05.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Add the emu total"}]}})"
      "\n");
  auto found = [&](const std::string& word) {
    Result r = RunStrovia({"search", word, "--flat", "--data-dir", d}, Env(home));
    return r.status == 0 && r.out.find("no results") == std::string::npos;
  };

  // The defaults: the home's own roots and both profiles' (not elsewhere).
  Result once = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  ASSERT_EQ(once.status, 0) << once.out << once.err;
  EXPECT_THAT(once.out, HasSubstr("capture scanned=4 imported=4 skipped=0 failed=0\n"));
  for (const char* word : {"aardvark", "badger", "caribou", "emu"})
    EXPECT_TRUE(found(word)) << word;
  EXPECT_FALSE(found("dingo"));

  // The flag: its folder in the place of the home's own, the profiles kept.
  Result flagged = RunStrovia(
      {"daemon", "start", "--once", "--claude-code-dir", elsewhere, "--data-dir", d}, Env(home));
  ASSERT_EQ(flagged.status, 0) << flagged.out << flagged.err;
  EXPECT_THAT(flagged.out, HasSubstr("capture scanned=4 imported=1 skipped=3 failed=0\n"));
  EXPECT_TRUE(found("dingo"));
}

// A transcript no parser takes is quarantined: the pass that meets it says
// so once and goes on, and every pass after it counts it without parsing it
// again, the health staying "ok" with the count; daemon status and doctor
// list it. Mended, it is captured, and nothing is quarantined any more.
TEST(DaemonE2E, AMalformedTranscriptIsQuarantinedAndCaptureGoesOn) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string db = d + "/strovia.db";
  const std::string rollout =
      home +
      "/.codex/sessions/2026/03/02/"
      "rollout-2026-03-02T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  WriteDaemonFile(rollout, "this is no transcript\n");

  std::string failed_at;
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(fmt::format("pass {}", pass));
    Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_THAT(r.out,
                HasSubstr("capture scanned=1 imported=0 skipped=0 failed=0 quarantined=1\n"));
    EXPECT_THAT(r.err, Not(HasSubstr("capture failed")));
    if (pass == 1) {
      EXPECT_THAT(r.err, HasSubstr("capture quarantined: codex " + rollout + ": "));
      EXPECT_THAT(r.err, HasSubstr(" (tried again when it changes)\n"));
      failed_at = QueryText(db, "SELECT failed_at FROM import_failures");
      ASSERT_NE(failed_at, "");
    } else {
      EXPECT_THAT(r.err, Not(HasSubstr("capture quarantined"))) << "said once";
    }
    // Recorded once, by the pass that parsed it.
    EXPECT_EQ(QueryText(db, "SELECT failed_at FROM import_failures"), failed_at);
    EXPECT_EQ(QueryText(db, "SELECT status FROM daemon_health"), "ok");
    Result status = RunStrovia({"daemon", "status", "--data-dir", d}, Env(home));
    EXPECT_THAT(status.out, HasSubstr("\nquarantined files: 1\n"));
    EXPECT_THAT(status.out, HasSubstr("daemon health: healthy status=ok "));
    EXPECT_THAT(status.out, HasSubstr("\n! codex " + rollout + " "));
    Result doctor = RunStrovia({"doctor", "--data-dir", d}, Env(home));
    EXPECT_THAT(doctor.out, HasSubstr("\nquarantined files: 1 (not captured until they change; "
                                      "strovia daemon status lists them)\n! codex " +
                                      rollout + "\n"));
  }

  WriteDaemonFile(
      rollout,
      R"({"timestamp":"2026-03-02T09:00:01.000Z","type":"session_meta","payload":{"id":"0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b","timestamp":"2026-03-02T09:00:00.000Z","cwd":"/home/dev/shop","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
      "\n");
  Result mended = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_THAT(mended.out, HasSubstr("capture scanned=1 imported=1 skipped=0 failed=0\n"));
  Result after = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(after.status, 0) << after.out << after.err;
  EXPECT_THAT(after.out, HasSubstr("capture scanned=1 imported=0 skipped=1 failed=0\n"));
  EXPECT_EQ(QueryText(db, "SELECT COUNT(*) FROM import_failures"), "0");
}

TEST(DaemonE2E, AConfiguredRootThatVanishedCostsOnlyItsOwnSource) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string claude = home + "/.claude/projects", pi = home + "/.pi/agent/sessions";
  const std::string codex = tmp / "usb/codex-sessions";
  WriteDaemonFile(claude + "/-home-dev-api/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
                  kGluedClaude);
  WriteDaemonFile(pi + "/--home-dev-api--/2026-03-02T09-00-00_glued.jsonl", kGluedPi);
  ASSERT_TRUE(base::MkdirAll(codex).has_value());
  const std::vector<std::pair<std::string, std::string>> configured = {
      {"claude_code", claude}, {"codex", codex}, {"pi", pi}};
  for (const auto& [type, root] : configured) {
    Result set = RunStrovia({"sources", "set", type, "--path", root, "--data-dir", d}, Env(home));
    ASSERT_EQ(set.status, 0) << set.err;
  }
  // The drive that held one of them is gone.
  ASSERT_TRUE(base::RemoveAll(tmp / "usb").has_value());

  // The other sources go in, and a root that is not there is no failure:
  // the pass notes it and succeeds, and every status says so.
  Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("capture scanned=2 imported=2 skipped=0 failed=0\n"));
  EXPECT_THAT(r.out, HasSubstr("capture passed over codex " + codex + ": configured source root " +
                               codex + ": stat " + codex + ": no such file or directory\n"));
  EXPECT_THAT(r.err, Not(HasSubstr("capture failed")));
  Result again = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("capture scanned=2 imported=0 skipped=2 failed=0\n"));
  Result doctor = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  EXPECT_EQ(doctor.status, 0) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("\ndaemon health: healthy status=ok "));
  {
    ApiProcess api(d, Env(home));
    ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
    auto health = LocalClient(api.port())->Get("/api/health", api.Bearer());
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  }
  for (const std::string word : {"quokka", "platypus"}) {
    SCOPED_TRACE(word);
    Result found = RunStrovia({"search", word, "--flat", "--data-dir", d}, Env(home));
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_THAT(found.out,
                HasSubstr(word == "quokka" ? "claude_code:5b2f0c1e" : "pi:glued-pi-session"));
  }

  Result list = RunStrovia({"sources", "list", "--data-dir", d}, Env(home));
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_THAT(list.out, HasSubstr(" path=" + codex + " "));
  EXPECT_THAT(list.out, HasSubstr("\n  problem: root_path " + codex + ": stat " + codex +
                                  ": no such file or directory; capture passes over this source"));
  EXPECT_EQ(occurrences(list.out, "problem:"), 1) << list.out;
}

// A sources file that names one root three ways (as written, with a
// trailing separator, with a doubled one): the pass reads the root once and
// captures everything in it, and the sources commands still refuse the file.
TEST(DaemonE2E, ARootTheSourcesFileNamesTwiceIsCapturedOnce) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string claude = home + "/.claude/projects";
  WriteDaemonFile(claude + "/-home-dev-api/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
                  kGluedClaude);
  WriteDaemonFile(d + "/sources.json",
                  fmt::format(R"({{"sources":[{{"source_type":"claude_code","root_path":"{0}"}},)"
                              R"({{"source_type":"claude_code","root_path":"{0}/"}},)"
                              R"({{"source_type":"claude_code","root_path":"/{0}"}}]}})",
                              claude));

  Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("capture scanned=1 imported=1 skipped=0 failed=0\n"));
  Result found = RunStrovia({"search", "quokka", "--flat", "--data-dir", d}, Env(home));
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("claude_code:5b2f0c1e"));

  ASSERT_TRUE(base::MkdirAll(tmp / "pi").has_value());
  Result set =
      RunStrovia({"sources", "set", "pi", "--path", tmp / "pi", "--data-dir", d}, Env(home));
  EXPECT_EQ(set.status, 1);
  EXPECT_THAT(set.err, HasSubstr("sources config source 1 duplicates claude_code " + claude + "/"));
}

// One value read from the archive without migrating it; "" for no row.
std::string RawText(const std::string& db, const std::string& query) {
  auto conn = sql::Connection::Open(db, sql::OpenOptions{.flags = SQLITE_OPEN_READONLY});
  if (!conn) return conn.error().message();
  auto st = conn->Prepare(query);
  if (!st) return st.error().message();
  auto row = st->Step();
  if (!row) return row.error().message();
  return *row ? std::string(st->ColumnText(0)) : "";
}

// Whether the process is there and not a zombie.
bool Running(pid_t pid) {
  auto stat = base::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  const size_t close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// The page nearest the middle of the archive file that holds table rows (a
// b-tree leaf of a table), 0 when there is none: damage there is met only by
// a statement that reads those rows, or by a check of every page.
int64_t MiddleTableLeafPage(const std::string& db) {
  auto bytes = base::ReadFile(db);
  if (!bytes || bytes->size() < 100) return 0;
  // The page size as the file's header gives it (1 stands for 65536).
  const auto hi = static_cast<unsigned char>((*bytes)[16]);
  const auto lo = static_cast<unsigned char>((*bytes)[17]);
  const int64_t kPage = hi == 0 && lo == 1 ? 65536 : (hi << 8 | lo);
  const int64_t pages = static_cast<int64_t>(bytes->size()) / kPage;
  for (int64_t step = 0; step < pages; ++step) {
    for (int64_t page : {pages / 2 + step, pages / 2 - step}) {
      if (page < 2 || page > pages) continue;
      if ((*bytes)[static_cast<size_t>((page - 1) * kPage)] == 0x0d) return page;
    }
  }
  return 0;
}

// Pages damaged in the middle of an archive that opens well: every status
// tells the same truth, capture stops, and the loop waits it out.
TEST(DaemonE2E, ADamagedArchiveFailsEveryStatusAndStopsCapture) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string db = d + "/strovia.db";
  const std::string project = home + "/.claude/projects/-home-dev-api";
  WriteDaemonFile(project + "/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl", kGluedClaude);
  // Enough rows that the archive has pages beyond its schema and indexes.
  for (int i = 0; i < 40; ++i) {
    std::string other = kGluedClaude;
    const std::string id = fmt::format("{:08x}", 0x2000 + i);
    for (size_t at; (at = other.find("5b2f0c1e")) != std::string::npos;) other.replace(at, 8, id);
    WriteDaemonFile(project + "/" + id + "-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl", other);
  }
  Result first = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  const int64_t page = MiddleTableLeafPage(db);
  ASSERT_GT(page, 1);
  sqlite::testing::DamagePage(db, page);

  Result doctor = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("\narchive: damaged (" + db + ": "));

  Result once = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(once.status, 1) << once.out << once.err;
  EXPECT_THAT(once.err, HasSubstr("daemon failed: archive damaged (" + db + ": "));
  EXPECT_THAT(once.out, Not(HasSubstr("capture scanned=")));
  // The health row, or the mark when the row cannot take it, says "error".
  Result after = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  EXPECT_EQ(after.status, 1);
  EXPECT_THAT(after.out, HasSubstr("\ndaemon health: error"));

  // The loop stays up on it, and says why it captures nothing: exiting would
  // only have the service manager start it again and again.
  const std::string started_before =
      RawText(db, "SELECT started_at FROM daemon_health WHERE id = 'local'");
  Process looping({"daemon", "start", "--poll-interval", "1s", "--data-dir", d}, Env(home));
  ASSERT_TRUE(testsupport::WaitUntil([&] {
    return RawText(db, "SELECT started_at FROM daemon_health WHERE id = 'local'") !=
               started_before &&
           RawText(db, "SELECT status FROM daemon_health WHERE id = 'local'") == "error";
  }));
  EXPECT_THAT(RawText(db, "SELECT last_error FROM daemon_health WHERE id = 'local'"),
              HasSubstr("archive damaged (" + db + ": "));
  // Passes come every second: a few of them later it still runs, and has
  // written nothing more.
  const std::string heartbeat = RawText(db, "SELECT heartbeat_at FROM daemon_health");
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_TRUE(Running(looping.pid()));
  EXPECT_EQ(RawText(db, "SELECT heartbeat_at FROM daemon_health"), heartbeat);
  looping.Signal(SIGTERM);
  Result loop = looping.Stop(testsupport::kPatience);
  EXPECT_EQ(loop.status, 0) << loop.out << loop.err;
  EXPECT_THAT(loop.err, HasSubstr("daemon paused: archive damaged (" + db + ": "));
  EXPECT_THAT(loop.out, Not(HasSubstr("capture scanned=")));

  // The API's health is liveness: it reads nothing, damage or not.
  ApiProcess api(d, Env(home));
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  auto health = LocalClient(api.port())->Get("/api/health", api.Bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  Result stopped = api.Terminate();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// A file that is no database where the archive should be: the API still
// serves (its health ok, its archive routes failing), for the desktop
// application to show what is wrong.
TEST(DaemonE2E, TheApiServesBesideAForeignArchiveFile) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  WriteDaemonFile(d + "/strovia.db", std::string(8192, 'x'));
  ApiProcess api(d, Env(home));
  ASSERT_TRUE(api.WaitUntilServing()) << api.process().Wait().err;
  auto client = LocalClient(api.port());
  auto health = client->Get("/api/health", api.Bearer());
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "{\"status\":\"ok\"}\n");
  auto sessions = client->Get("/api/sessions", api.Bearer());
  ASSERT_TRUE(sessions);
  EXPECT_EQ(sessions->status, 500);
  Result stopped = api.Terminate();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.err,
              HasSubstr("daemon api: serving without the archive: open local store: "));
  // The file is as it was.
  auto bytes = base::ReadFile(d + "/strovia.db");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, std::string(8192, 'x'));
}

// A page of the full-text index damaged in its own format, which SQLite's
// quick check cannot see: doctor finds it with the index's own check, says
// it apart with the command that mends it, and that command mends it.
TEST(DaemonE2E, DoctorFindsADamagedFullTextPageAndTheRebuildMendsIt) {
  TempDir tmp;
  const std::string home = tmp / "home";
  const std::string d = tmp / "data";
  const std::string db = d + "/strovia.db";
  WriteDaemonFile(
      home + "/.claude/projects/-home-dev-api/5b2f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b.jsonl",
      kGluedClaude);
  Result first = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  Result healthy = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  ASSERT_EQ(healthy.status, 0) << healthy.out << healthy.err;

  {
    auto conn = sql::Connection::Open(db);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->Exec("UPDATE chunks_fts_data SET block = zeroblob(length(block)) "
                   "WHERE id = (SELECT MAX(id) FROM chunks_fts_data)"));
  }
  Result doctor = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  EXPECT_EQ(doctor.status, 1) << doctor.out << doctor.err;
  EXPECT_THAT(doctor.out, HasSubstr("\narchive: ok (" + db + ")\n"));
  EXPECT_THAT(doctor.out, HasSubstr("\nfull-text index: damaged (chunks_fts: "));
  EXPECT_THAT(doctor.out, HasSubstr("; rebuild it with: strovia index rebuild\n"));

  Result rebuild = RunStrovia({"index", "rebuild", "--data-dir", d}, Env(home));
  EXPECT_EQ(rebuild.status, 0) << rebuild.out << rebuild.err;
  Result mended = RunStrovia({"doctor", "--data-dir", d}, Env(home));
  EXPECT_EQ(mended.status, 0) << mended.out << mended.err;
  EXPECT_THAT(mended.out, Not(HasSubstr("full-text index")));
  Result found = RunStrovia({"search", "wombat", "--flat", "--data-dir", d}, Env(home));
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_THAT(found.out, HasSubstr("claude_code:5b2f0c1e"));
}

}  // namespace
}  // namespace strovia::e2e
