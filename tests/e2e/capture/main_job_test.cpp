// The main job that `make run` shows a newcomer: scripts/run-main with the
// built binary, over its sample home of agent sessions. Each step's output
// is checked on the lines that carry what the step is for.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const char kPlantedKey[] = "sk-proj-FAKE0sample0key0planted0for0strovia0demo";
const char kClaudeSession[] = "claude_code:5b0c7e2a-3f4d-4e8a-9c1b-2d6f8a0e4c11";

// The output of each step, by the words that start its heading ("== Search
// for ..." is under "Search").
std::map<std::string, std::string> Steps(const std::string& out) {
  std::map<std::string, std::string> steps;
  std::string* current = nullptr;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(pos, end - pos);
    if (line.starts_with("== ")) {
      const std::string heading = line.substr(3);
      current = &steps[heading.substr(0, heading.find(' '))];
    } else if (current != nullptr) {
      *current += line + "\n";
    }
    pos = end + 1;
  }
  return steps;
}

TEST(MainJobE2E, CapturesTheSampleHomeAndShowsEveryStep) {
  TempDir tmp;
  Env env(tmp / "home");  // run-main lays out its own home; this one stays empty
  env.Set("TMPDIR", tmp.path());
  Result r = RunProgram(STROVIA_RUN_MAIN, {STROVIA_BINARY}, env);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_THAT(r.out, HasSubstr("run-main: every step did what it shows.\n"));

  std::map<std::string, std::string> steps = Steps(r.out);
  for (const char* step : {"Set", "Capture", "Search", "List", "Build", "Export", "Check"}) {
    EXPECT_TRUE(steps.contains(step)) << "no step headed " << step;
  }
  // Six sessions from five agents: the Claude Code sub-agent is one of its own.
  EXPECT_THAT(steps["Capture"], HasSubstr(" imported=6 skipped=0 failed=0\n"));
  EXPECT_THAT(steps["Export"], HasSubstr(" format=markdown sessions=6 "));
  EXPECT_THAT(steps["Export"], HasSubstr(std::string("[") + kClaudeSession + "/agent-a7c41f2]"));

  // The search hit of the word the user typed, with the key as a marker.
  const std::string& search = steps["Search"];
  EXPECT_THAT(search, HasSubstr(std::string(kClaudeSession) + " Rotate the exporter key hits="));
  EXPECT_THAT(search, HasSubstr("[REDACTED:openai_key]"));
  EXPECT_THAT(r.out, Not(HasSubstr(kPlantedKey)));

  EXPECT_THAT(steps["List"], HasSubstr(" type=shell_command risk=high command=rm -rf "
                                       "/srv/billing/releases/2025-12 file=\n"));
  EXPECT_THAT(steps["Build"], HasSubstr("Citation: `" + std::string(kClaudeSession) + ":"));
  EXPECT_THAT(steps["Check"], HasSubstr("daemon health: healthy status=ok"));

  // Nothing is left behind in the temporary directory it was given.
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// The top of the source tree (scripts/run-main is in it).
std::string SourceTree() {
  return std::filesystem::path(STROVIA_RUN_MAIN).parent_path().parent_path().string();
}

// `make run` works without a network once the Debian packages are there:
// its set-up installs those alone. Only the tests' set-up runs Node.js (npm
// for the MCP client test's library), with npm told to keep quiet.
TEST(MainJobE2E, OnlyTheTestSetUpReachesForNpm) {
  TempDir tmp;
  const std::string bin = tmp / "bin";
  const std::string calls = tmp / "calls.log";
  ASSERT_TRUE(base::MkdirAll(bin).has_value());
  // Stand-ins that note each call, so that nothing is installed or fetched
  // whatever this machine lacks.
  for (const char* tool : {"node", "npm", "apt-get", "sudo"}) {
    const std::string path = bin + "/" + tool;
    ASSERT_TRUE(base::WriteFile(path, std::string("#!/bin/sh\necho \"") + tool +
                                          " $* update_notifier=${NPM_CONFIG_UPDATE_NOTIFIER:-} "
                                          "fund=${NPM_CONFIG_FUND:-}\" >>\"" +
                                          calls + "\"\n")
                    .has_value());
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  Env env(tmp / "home");
  env.Set("PATH", bin + ":/usr/sbin:/usr/bin:/sbin:/bin");
  const std::string deps = SourceTree() + "/scripts/install-deps";

  Result run_deps = RunProgram(deps, {}, env, SourceTree());
  ASSERT_EQ(run_deps.status, 0) << run_deps.out << run_deps.err;
  const std::string after_run = base::ReadFile(calls).value_or("");
  EXPECT_THAT(after_run, Not(HasSubstr("node ")));
  EXPECT_THAT(after_run, Not(HasSubstr("npm ")));

  Result test_deps = RunProgram(deps, {"test"}, env, SourceTree());
  ASSERT_EQ(test_deps.status, 0) << test_deps.out << test_deps.err;
  const std::string after_test = base::ReadFile(calls).value_or("").substr(after_run.size());
  EXPECT_THAT(after_test, HasSubstr("node " + SourceTree() + "/tests/e2e/mcp_client/install.mjs "));
  EXPECT_THAT(after_test, HasSubstr("update_notifier=false fund=false"));

  // What make runs for each target (printed, not run).
  Result run_plan = RunProgram("/usr/bin/make", {"-n", "-C", SourceTree(), "run"}, env);
  ASSERT_EQ(run_plan.status, 0) << run_plan.err;
  EXPECT_THAT(run_plan.out, HasSubstr("./scripts/install-deps\n"));
  EXPECT_THAT(run_plan.out, Not(HasSubstr("install-deps test")));
  Result test_plan = RunProgram("/usr/bin/make", {"-n", "-C", SourceTree(), "test"}, env);
  ASSERT_EQ(test_plan.status, 0) << test_plan.err;
  EXPECT_THAT(test_plan.out, HasSubstr("./scripts/install-deps test\n"));
}

}  // namespace
}  // namespace strovia::e2e
