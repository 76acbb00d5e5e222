// What the cloud commands' end-to-end tests share: a scratch machine (home,
// data directory and environment) that logs in to the cloud stand-in, and a
// small Claude Code transcript to capture.
#pragma once

#include <filesystem>
#include <map>
#include <regex>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "tests/e2e/cloud_standin_process.h"
#include "tests/e2e/codex_rollout.h"
#include "tests/e2e/strovia_process.h"

namespace strovia::e2e {

// A two-turn Claude Code transcript: the user says `words`, the assistant
// answers `reply`.
inline std::string TwoTurnClaudeTranscript(const std::string& session_uuid,
                                           const std::string& words, const std::string& reply) {
  return R"({"parentUuid":null,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
         session_uuid + R"(","type":"user","message":{"role":"user","content":")" + words +
         R"("},"uuid":"u-1","timestamp":"2026-03-02T09:00:00.000Z"})"
         "\n"
         R"({"parentUuid":"u-1","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" +
         session_uuid +
         R"(","message":{"id":"msg_1","type":"message","role":"assistant",)"
         R"("content":[{"type":"text","text":")" +
         reply +
         R"("}]},"type":"assistant","uuid":"a-1",)"
         R"("timestamp":"2026-03-02T09:00:02.000Z"})"
         "\n";
}

// One user's machine: its own home and data directory. Logins are kept in
// the credentials file, and device logins poll every 10 ms.
class ScratchMachine {
 public:
  explicit ScratchMachine(const std::string& name)
      : home_(tmp_ / (name + "-home")), data_(tmp_ / (name + "-data")), env_(home_) {
    env_.Set("STROVIA_CREDENTIALS_BACKEND", "file").Set("STROVIA_LOGIN_POLL_INTERVAL_MS", "10");
    EXPECT_TRUE(base::MkdirAll(home_).has_value());
  }

  const std::string& home() const { return home_; }
  const std::string& data() const { return data_; }
  Env& env() { return env_; }
  std::string path(const std::string& name) const { return tmp_ / name; }

  // strovia with --data-dir added.
  Result Run(std::vector<std::string> args) {
    args.push_back("--data-dir");
    args.push_back(data_);
    return RunStrovia(args, env_);
  }

  // A device login against a stand-in started with --auto-approve.
  void Login(const CloudStandinProcess& cloud) {
    Result r = Run({"login", "--endpoint", cloud.url()});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // The id of the machine identity in the data directory.
  std::string MachineID() const {
    auto text = base::ReadFile(data_ + "/machine.json");
    EXPECT_TRUE(text.has_value());
    if (!text) return "";
    const size_t at = text->find("\"id\": \"");
    if (at == std::string::npos) return "";
    return text->substr(at + 7, text->find('"', at + 7) - at - 7);
  }

  // Imports a two-turn Claude Code session whose user turn says `words`;
  // returns its session id.
  std::string Capture(const std::string& session_uuid, const std::string& words) {
    const std::string file = tmp_ / (session_uuid + ".jsonl");
    const std::string text = TwoTurnClaudeTranscript(session_uuid, words, "Done.");
    EXPECT_TRUE(base::WriteFile(file, text).has_value());
    Result r = Run({"import", "--source", "claude_code", "--path", file});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const std::string prefix = "imported claude_code session ";
    if (!r.out.starts_with(prefix)) return "";
    return r.out.substr(prefix.size(), r.out.find(": ", prefix.size()) - prefix.size());
  }

 private:
  TempDir tmp_;
  std::string home_, data_;
  Env env_;
};

// Neither stream carries the secret.
inline void ExpectNotShown(const Result& r, const std::string& secret) {
  ASSERT_FALSE(secret.empty());
  EXPECT_THAT(r.out, ::testing::Not(::testing::HasSubstr(secret)));
  EXPECT_THAT(r.err, ::testing::Not(::testing::HasSubstr(secret)));
}

// The `name=value` counts of a command's result line ("restored sessions=2
// messages=5 ..."), by name.
inline std::map<std::string, std::string> ResultCounts(const std::string& out) {
  std::map<std::string, std::string> counts;
  const std::regex pair("([a-z_]+)=([^ \n]*)");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), pair); it != std::sregex_iterator();
       ++it)
    counts[(*it)[1]] = (*it)[2];
  return counts;
}

// Where Codex keeps the rollout of session `uuid` in `home`.
inline std::string CodexRolloutIn(const std::string& home, const std::string& uuid) {
  return home + "/.codex/sessions/2026/01/05/rollout-2026-01-05T09-00-00-" + uuid + ".jsonl";
}

// Writes `bytes` to `path`, making its folders.
inline void PutFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, bytes).has_value()) << path;
}

// A Codex memory without a heading and a Codex thread (`uuid`) that the
// agent's index titles "Ship the release", in `m`'s home, with both roots
// set as the machine's Codex sources.
inline void PlaceMemoryAndTitledThread(ScratchMachine& m, const std::string& uuid) {
  PutFile(m.home() + "/.codex/memories/shop/release-steps.md",
          "cwd: /home/dev/shop\nTag, then push the tag.\n");
  PutFile(CodexRolloutIn(m.home(), uuid), CodexRollout(uuid, {"hello", "there"}));
  PutFile(m.home() + "/.codex/session_index.jsonl",
          R"({"id":")" + uuid + R"(","thread_name":"Ship the release"})" + "\n");
  for (const char* root : {"/.codex/memories", "/.codex/sessions"}) {
    Result set = m.Run({"sources", "set", "codex", "--path", m.home() + root});
    ASSERT_EQ(set.status, 0) << set.out << set.err;
  }
}

// The backup's status line once nothing is on its way to the cloud, blocked
// or retrying, with at least one artifact verified (the count is group 1).
inline const std::regex& SettledBackupLine() {
  static const std::regex settled(
      "artifact backup: state=[a-z_]+ planned=0 hashing=0 uploading=0 confirming=0 "
      "verified=([1-9][0-9]*) blocked=0 retrying=0");
  return settled;
}

// Daemon passes until nothing is on its way to the cloud, blocked or
// retrying; a failure with the last pass's report when that never comes.
inline ::testing::AssertionResult BackupSettles(ScratchMachine& m) {
  const std::regex& settled = SettledBackupLine();
  std::string last;
  for (int pass = 0; pass < 12; ++pass) {
    Result r = m.Run({"daemon", "start", "--once"});
    if (r.status != 0) return ::testing::AssertionFailure() << r.out << r.err;
    last = r.out + r.err;
    if (pass > 0 && std::regex_search(r.out, settled)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the backup never settled:\n" << last;
}

// Signs the machine in and enables sync (once), then BackupSettles.
inline ::testing::AssertionResult DrainBackup(ScratchMachine& m, const CloudStandinProcess& cloud) {
  if (!*base::Exists(m.data() + "/cloud-sync.json")) {
    m.Login(cloud);
    Result enable = m.Run({"sync", "enable", "--confirm"});
    if (enable.status != 0) return ::testing::AssertionFailure() << enable.out << enable.err;
  }
  return BackupSettles(m);
}

}  // namespace strovia::e2e
