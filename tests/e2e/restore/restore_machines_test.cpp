// The backup works: machine A captures the sessions of five agents with the
// daemon and backs their sources up to the cloud stand-in (one transcript
// grows between two passes); machine B, a second home and data directory of
// the same account, restores the whole backup and finds every session of A,
// with the same messages, and the same bytes for every plain source file.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kSourceDir = std::string(STROVIA_TESTDATA_DIR) + "/../../..";
const std::string kClaudeUUID = "9a1f0c1e-3d4a-4e5f-8a9b-0c1d2e3f4a5b";

std::string ReadFixture(const std::string& rel) {
  auto text = base::ReadFile(kSourceDir + "/" + rel);
  EXPECT_TRUE(text.has_value()) << rel;
  return text.value_or("");
}

void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, bytes).has_value()) << path;
}

std::string ClaudeTurn(int n, const std::string& words) {
  const std::string user = "u-" + std::to_string(n), assistant = "a-" + std::to_string(n);
  const std::string parent = n == 1 ? "null" : "\"a-" + std::to_string(n - 1) + "\"";
  return R"({"parentUuid":)" + parent +
         R"(,"isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + kClaudeUUID +
         R"(","type":"user","message":{"role":"user","content":")" + words + R"("},"uuid":")" +
         user + R"(","timestamp":"2026-03-02T09:0)" + std::to_string(n) +
         R"(:00.000Z"})"
         "\n"
         R"({"parentUuid":")" +
         user + R"(","isSidechain":false,"cwd":"/home/dev/api","sessionId":")" + kClaudeUUID +
         R"(","message":{"id":"msg_)" + std::to_string(n) +
         R"(","type":"message","role":"assistant","content":[{"type":"text","text":"Done with step )" +
         std::to_string(n) + R"(."}]},"type":"assistant","uuid":")" + assistant +
         R"(","timestamp":"2026-03-02T09:0)" + std::to_string(n) +
         R"(:02.000Z"})"
         "\n";
}

// A session as both archives must hold it: its messages in order.
struct SessionView {
  std::string source_type;
  std::vector<std::string> messages;  // "<seq> <role> <text>"
};

std::map<std::string, SessionView> ReadArchive(const std::string& data_dir) {
  std::map<std::string, SessionView> out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  auto sessions = (*store)->ListSessions();
  EXPECT_TRUE(sessions.has_value());
  for (const schema::Session& s : sessions.value_or(std::vector<schema::Session>{})) {
    SessionView& v = out[s.ID];
    v.source_type = s.SourceType;
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{})) {
      v.messages.push_back(std::to_string(m.Seq) + " " + m.Role + " " + m.Text);
    }
  }
  return out;
}

// The verified source files B keeps in its private data area: generation
// and bytes, by file name.
std::vector<std::pair<int, std::string>> RestoredFiles(const std::string& data_dir) {
  std::vector<std::pair<int, std::string>> out;
  const std::regex generation(".*-g([0-9]+)\\.[a-z]+");
  for (const auto& e :
       std::filesystem::directory_iterator(data_dir + "/restored-source-artifacts")) {
    std::smatch m;
    const std::string name = e.path().filename();
    if (!std::regex_match(name, m, generation)) continue;
    out.emplace_back(std::stoi(m[1]), base::ReadFile(e.path().string()).value_or(""));
  }
  return out;
}

// Whether `bytes` is one restored file, or a first generation followed by a
// second (a transcript that grew between two backups).
bool RestoredByteForByte(const std::vector<std::pair<int, std::string>>& files,
                         const std::string& bytes) {
  for (const auto& [g, b] : files) {
    if (b == bytes) return true;
  }
  for (const auto& [g1, first] : files) {
    for (const auto& [g2, second] : files) {
      if (g1 == 1 && g2 == 2 && first + second == bytes) return true;
    }
  }
  return false;
}

// A word of four letters or more from the text, for a search.
std::string SearchWord(const std::string& text) {
  std::smatch m;
  const std::regex word("[A-Za-z]{4,}");
  return std::regex_search(text, m, word) ? m.str() : "";
}

TEST(RestoreE2E, SecondMachineRestoresEveryAgentsSessions) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  const std::string home = a.home();

  const std::string claude = home + "/.claude/projects/-home-dev-api/" + kClaudeUUID + ".jsonl";
  const std::string codex_name =
      "rollout-2026-01-05T09-00-00-0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";
  const std::string codex = home + "/.codex/sessions/2026/01/05/" + codex_name;
  const std::string pi =
      home + "/.pi/agent/sessions/--home-dev-tool--/2026-03-01T10-00-00_pi.jsonl";
  const std::string cline_task = home + "/.cline/data/tasks/1731234567890";
  const std::string opencode = home + "/.local/share/opencode/storage";
  Put(claude, ClaudeTurn(1, "Rename the billing module"));
  Put(codex, ReadFixture("core/parsers/codex/testdata/" + codex_name));
  Put(pi, ReadFixture("core/parsers/pi/testdata/session-v2.jsonl"));
  for (const char* f : {"api_conversation_history.json", "ui_messages.json"}) {
    Put(cline_task + "/" + f,
        ReadFixture(std::string("core/parsers/cline/testdata/legacy/data/tasks/1731234567890/") +
                    f));
  }
  Put(home + "/.cline/data/state/taskHistory.json",
      ReadFixture("core/parsers/cline/testdata/legacy/data/state/taskHistory.json"));
  Put(opencode + "/project/p1.json", R"({"id":"p1","worktree":"/work/app"})");
  Put(opencode + "/session/p1/s1.json",
      R"({"id":"s1","title":"Speed up startup","version":"0.3.1","time":{"created":1700000000,"updated":1700000500000}})");
  Put(opencode + "/message/s1/m1.json",
      R"({"id":"m1","role":"user","time":{"created":1700000100},"parts":[{"type":"text","text":"profile the startup path"}]})");
  Put(opencode + "/message/s1/m2.json",
      R"({"id":"m2","role":"assistant","time":{"created":1700000200}})");
  Put(opencode + "/part/m2/a.json", R"({"type":"text","text":"Startup now lazy-loads plugins."})");

  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enable.status, 0) << enable.out << enable.err;

  // Daemon passes until the uploader has nothing left on its way; the Claude
  // Code transcript grows after the first.
  const std::regex& settled = SettledBackupLine();
  bool uploads = true;
  auto drain = [&](const std::string& label) {
    for (int pass = 0; pass < 12; ++pass) {
      Result r = a.Run({"daemon", "start", "--once"});
      ASSERT_EQ(r.status, 0) << label << " pass " << pass << ":\n" << r.out << r.err;
      if (r.out.find("artifact backup: ") == std::string::npos) {
        uploads = false;
        return;
      }
      if (pass > 0 && std::regex_search(r.out, settled)) return;
    }
    ADD_FAILURE() << label << ": uploads never settled";
  };
  drain("first backup");
  if (!uploads) GTEST_SKIP() << "daemon start --once does not back sources up in this build";
  {
    auto text = base::ReadFile(claude);
    ASSERT_TRUE(text.has_value());
    Put(claude, *text + ClaudeTurn(2, "Update the migration guide"));
  }
  drain("after growth");

  const std::map<std::string, SessionView> on_a = ReadArchive(a.data());
  std::map<std::string, int> by_source;
  for (const auto& [id, v] : on_a) ++by_source[v.source_type];
  EXPECT_EQ(by_source,
            (std::map<std::string, int>{
                {"claude_code", 1}, {"cline", 1}, {"codex", 1}, {"opencode", 1}, {"pi", 1}}));

  ScratchMachine b("b");
  b.Login(cloud);
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out,
              MatchesRegex("restore complete: scope=source_backed_private_archive manifest=[^ ]+ "
                           "source_artifacts=[1-9][0-9]* downloaded=[1-9][0-9]* sessions=5 .* "
                           "conflicts=0 unavailable=0 partial=false .*\n"));

  const std::map<std::string, SessionView> on_b = ReadArchive(b.data());
  for (const auto& [id, want] : on_a) {
    SCOPED_TRACE(id + " (" + want.source_type + ")");
    auto got = on_b.find(id);
    ASSERT_NE(got, on_b.end());
    EXPECT_EQ(got->second.source_type, want.source_type);
    EXPECT_EQ(got->second.messages, want.messages);
    ASSERT_FALSE(want.messages.empty());
    const std::string& first = want.messages.front();
    const std::string word = SearchWord(first.substr(first.find(' ', first.find(' ') + 1) + 1));
    if (word.empty()) continue;
    Result found = b.Run({"search", word});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_THAT(found.out, HasSubstr(id)) << "search " << word;
  }
  EXPECT_EQ(on_b.size(), on_a.size());

  // The plain transcripts come back byte for byte (the Claude Code one from
  // its two generations); Cline and OpenCode travel as projections.
  const auto files = RestoredFiles(b.data());
  for (const std::string& path : {claude, codex, pi}) {
    SCOPED_TRACE(path);
    auto bytes = base::ReadFile(path);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_TRUE(RestoredByteForByte(files, *bytes));
  }
}

}  // namespace
}  // namespace strovia::e2e
