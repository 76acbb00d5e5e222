// One capture pass of the daemon as a user's machine runs it: a home whose
// agent folders hold good transcripts next to entries that cannot be read,
// and transcripts in which two racing writes left two records on one line.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/realworld_testing.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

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

  // The other sources go in; the pass still fails, as its summary says.
  Result r = RunStrovia({"daemon", "start", "--once", "--data-dir", d}, Env(home));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr("capture scanned=2 imported=2 skipped=0 failed=1\n"));
  EXPECT_THAT(r.err, HasSubstr("capture failed: codex " + codex + ": configured source root " +
                               codex + ": stat " + codex + ": no such file or directory\n"));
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

}  // namespace
}  // namespace strovia::e2e
