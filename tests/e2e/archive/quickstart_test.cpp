// The README's quick start, as a new user runs it: every command of its
// section, read from the README itself, in order, in one shell of a scratch
// account whose home holds one agent transcript. The binary is installed
// the way the README says, from a tree whose build/release/cli is the build
// under test; the service commands meet the fake systemd user manager.
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/text.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/service_env.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;

constexpr std::string_view kQuickStartHeading = "## Quick start on your own machine";

// The commands of the quick start: the indented code lines of its section
// that the user types into a shell (the configuration snippets for agents,
// and commands of other programs, are not ours to run).
std::vector<std::string> quickStartCommands(const std::string& readme) {
  const size_t begin = readme.find(kQuickStartHeading);
  if (begin == std::string::npos) return {};
  const size_t end = readme.find("\n## ", begin + kQuickStartHeading.size());
  const std::string section =
      readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  std::vector<std::string> commands;
  for (std::string_view line : base::Split(section, "\n")) {
    if (!line.starts_with("    ")) continue;
    const std::string command(base::TrimSpace(line));
    for (std::string_view word : {"mkdir ", "install ", "export ", "strovia "}) {
      if (command.starts_with(word)) {
        commands.push_back(command);
        break;
      }
    }
  }
  return commands;
}

// One Codex rollout in the agent's default place, about a flaky test.
void writeCodexSession(const std::string& home) {
  const std::string dir = home + "/.codex/sessions/2026/03/02";
  ASSERT_TRUE(base::MkdirAll(dir).has_value());
  const std::string id = "0195b2c3-d4e5-7f60-8a1b-2c3d4e5f6a7c";
  const std::string rollout =
      R"({"timestamp":"2026-03-02T10:15:00.100Z","type":"session_meta","payload":{"id":")" + id +
      R"(","timestamp":"2026-03-02T10:15:00.000Z","cwd":"/home/dev/ledger","originator":"codex_cli_rs","cli_version":"0.50.0"}})"
      "\n"
      R"({"timestamp":"2026-03-02T10:15:04.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"The ledger suite has a flaky test: test_reconcile fails one run in five"}]}})"
      "\n"
      R"({"timestamp":"2026-03-02T10:15:20.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"The flaky test depends on wall-clock order; pinning the clock fixes it."}]}})"
      "\n";
  ASSERT_TRUE(
      base::WriteFile(dir + "/rollout-2026-03-02T10-15-00-" + id + ".jsonl", rollout).has_value());
}

TEST(QuickStartE2E, TheReadmeCommandsRunAsWrittenInAFreshAccount) {
  auto readme = base::ReadFile(STROVIA_README);
  ASSERT_TRUE(readme.has_value()) << readme.error().message();
  const std::vector<std::string> commands = quickStartCommands(*readme);
  ASSERT_FALSE(commands.empty()) << "no quick start in " << STROVIA_README;

  ServiceMachine m;
  // What each command must show, by the command as the README writes it.
  // Every one of them must still be in the README.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"strovia init",
       {"initialized local Strovia data dir at ",
        "/.codex/sessions account_hint=local exists=true\n"}},
      {"strovia daemon start --once", {}},
      {"strovia search \"flaky test\"", {" hits=1 source=codex\n", "has a [flaky] [test]"}},
      {"strovia search \"flaky test\" --source codex --flat", {"codex:", "has a [flaky] [test]"}},
      {"strovia daemon service install --dry-run",
       {"dry-run install target: " + m.unitPath() + "\n[Unit]\n"}},
      {"strovia daemon service install", {"daemon service installed: "}},
      {"strovia daemon service status", {"daemon service: running installed=true loaded=true"}},
      {"strovia daemon service logs", {"daemon.out.log"}},
      {"strovia daemon service uninstall", {"daemon service uninstalled: "}},
      {"strovia mcp tools", {"search_sessions"}},
      {"strovia mcp call search_sessions '{\"query\":\"flaky\"}'", {"flaky"}},
  };

  writeCodexSession(m.home());
  // The top of a tree whose release build is the build under test.
  const std::string tree = m.path("tree");
  ASSERT_TRUE(base::MkdirAll(tree + "/build/release").has_value());
  const std::string built = std::filesystem::path(STROVIA_BINARY).parent_path().string();
  ASSERT_EQ(::symlink(built.c_str(), (tree + "/build/release/cli").c_str()), 0);

  // One shell, as the user's: what one command sets (PATH) holds for the
  // next. Each command is followed by a marker on both streams; the first
  // failure stops the run.
  std::string script;
  for (size_t i = 0; i < commands.size(); ++i) {
    script += "echo '@@@ " + std::to_string(i) + "'; echo '@@@ " + std::to_string(i) + "' >&2\n";
    script += commands[i] + "\n";
    script += "rc=$?; if [ $rc -ne 0 ]; then echo \"@@@ exit $rc\" >&2; exit 1; fi\n";
  }
  Env env = m.env();
  // A fresh account's PATH: the system's, and the fake service manager.
  env.Set("PATH", m.path("bin") + ":/usr/local/bin:/usr/bin:/bin");
  Result run = RunProgram("/bin/bash", {"--noprofile", "--norc", "-c", script}, env, tree);
  ASSERT_EQ(run.status, 0) << "stdout:\n" << run.out << "\nstderr:\n" << run.err;

  // Each command's standard output, from its marker to the next.
  std::map<std::string, std::string> outputs;
  for (size_t i = 0; i < commands.size(); ++i) {
    const std::string marker = "@@@ " + std::to_string(i) + "\n";
    const size_t at = run.out.find(marker);
    ASSERT_NE(at, std::string::npos) << commands[i];
    const size_t next = run.out.find("@@@ " + std::to_string(i + 1) + "\n", at);
    outputs[commands[i]] =
        run.out.substr(at + marker.size(),
                       next == std::string::npos ? std::string::npos : next - at - marker.size());
  }
  for (const auto& [command, wants] : expected) {
    SCOPED_TRACE(command);
    // The README keeps its comments after the command; match the command.
    const std::string* out = nullptr;
    for (const auto& [written, text] : outputs) {
      const std::string bare(base::TrimSpace(written.substr(0, written.find(" #"))));
      if (bare == command) out = &text;
    }
    ASSERT_NE(out, nullptr) << "not in the README's quick start";
    for (const std::string& want : wants) EXPECT_THAT(*out, HasSubstr(want));
  }
  // Installed where the README says, and used from there.
  EXPECT_TRUE(*base::Exists(m.home() + "/.local/bin/strovia"));
  EXPECT_TRUE(*base::Exists(m.home() + "/.local/bin/strovia-api-http.so"));
  EXPECT_THAT(run.out, HasSubstr("daemon service installed: " + m.unitPath()));
  EXPECT_FALSE(*base::Exists(m.unitPath()));
  // The service ran the installed binary.
  const fakes::FakeSystemctlState state = m.state();
  ASSERT_FALSE(state.LastExecStart.empty());
  EXPECT_EQ(state.LastExecStart.front(), m.home() + "/.local/bin/strovia");

  // Every entry the data directory holds after `init`, a capture pass and
  // the local API, and the lock beside it, is in the README's table of them.
  {
    const std::string data = m.home() + "/.strovia";
    ApiProcess api(data, m.env());
    ASSERT_TRUE(api.WaitUntilServing());
    Result stopped = api.Terminate();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    const size_t begin = readme->find("## Where the data lives");
    ASSERT_NE(begin, std::string::npos);
    const std::string table = readme->substr(begin, readme->find("\n## ", begin + 1) - begin);
    std::vector<std::string> entries;
    for (const auto& e : std::filesystem::directory_iterator(data)) {
      entries.push_back(e.path().filename().string() + (e.is_directory() ? "/" : ""));
    }
    EXPECT_THAT(entries, ::testing::Contains("api-token"));
    EXPECT_THAT(entries, ::testing::Contains("strovia.db"));
    for (const std::string& entry : entries)
      EXPECT_THAT(table, HasSubstr("`" + entry + "`")) << entry;
    EXPECT_TRUE(*base::Exists(data + ".lifecycle.lock"));
    EXPECT_THAT(table, HasSubstr("`~/.strovia.lifecycle.lock`"));
  }
}

}  // namespace
}  // namespace strovia::e2e
