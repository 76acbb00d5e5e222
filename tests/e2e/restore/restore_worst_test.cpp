// Restore at its worst, on a second machine B, from a backup of machine A
// that holds a few long Claude Code sessions and two memory notes without a
// heading: a disk that fills up while the sessions are written into B's
// archive, a cloud whose manifest names ids that would leave their place,
// what B keeps on its disk once a restore is done, and what a restore
// killed midway leaves for the next one to clear.
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/encoding.h"
#include "core/base/files.h"
#include "core/base/sha256.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/support/wait.h"

namespace strovia::e2e {
namespace restore_worst {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr int kSessions = 8;
constexpr int kTurns = 60;
// Above every artifact of A (a session is under 200 KB) and an empty
// archive (about 1.2 MB), below what the archive's log grows to while it
// takes A's sessions: the disk holds every download and fills up while the
// sessions are written.
constexpr int64_t kFileSizeLimit = 3 << 19;

// A Claude Code session of `turns` exchanges, each saying something of its
// own at some length.
std::string LongClaudeTranscript(const std::string& uuid, int turns) {
  std::string out;
  std::string parent = "null";
  for (int i = 0; i < turns; ++i) {
    std::string words;
    for (int w = 0; w < 220; ++w) words += fmt::format("w{}x{}x{} ", uuid.substr(0, 4), i, w);
    const std::string u = fmt::format("u-{}", i), a = fmt::format("a-{}", i);
    out += fmt::format(
        R"({{"parentUuid":{},"isSidechain":false,"cwd":"/home/dev/shop","sessionId":"{}",)"
        R"("type":"user","message":{{"role":"user","content":"{}"}},"uuid":"{}",)"
        R"("timestamp":"2026-03-02T09:{:02}:00.000Z"}})"
        "\n",
        parent, uuid, words, u, i % 60);
    out += fmt::format(
        R"({{"parentUuid":"{}","isSidechain":false,"cwd":"/home/dev/shop","sessionId":"{}",)"
        R"("message":{{"id":"msg_{}","type":"message","role":"assistant",)"
        R"("content":[{{"type":"text","text":"done {} {}"}}]}},"type":"assistant","uuid":"{}",)"
        R"("timestamp":"2026-03-02T09:{:02}:01.000Z"}})"
        "\n",
        u, uuid, i, uuid, i, a, i % 60);
    parent = "\"" + a + "\"";
  }
  return out;
}

// A session as a user sees it: its title, project and counts, and its
// messages in order.
using Sessions = std::map<std::string, std::string>;

Sessions SessionsAsSeen(const std::string& data_dir) {
  Sessions out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  for (const schema::Session& s :
       (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    std::string& text = out[s.ID];
    text = fmt::format("{} {} title={} project={} messages={}\n", s.SourceType, s.SourceSessionID,
                       s.Title, s.ProjectPath, s.MessageCount);
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      text += fmt::format("message {} {} {}\n", m.Seq, m.Role, m.Text);
  }
  return out;
}

// Every memory's session, whose title, project and path come from the file
// on A, and whose words only the backup carries: compared by its messages.
Sessions WithoutMemories(Sessions sessions) {
  std::erase_if(sessions,
                [](const auto& s) { return s.first.find(":memory:") != std::string::npos; });
  return sessions;
}

// The files below `dir` by the SHA-256 of their bytes: for each, the paths
// of each file holding them (two links to one file are one file).
using FileID = std::pair<dev_t, ino_t>;
std::map<std::string, std::map<FileID, std::vector<std::string>>> FilesByDigest(
    const std::string& dir) {
  std::map<std::string, std::map<FileID, std::vector<std::string>>> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    struct stat st {};
    auto bytes = base::ReadFile(entry.path().string());
    if (!bytes || ::lstat(entry.path().c_str(), &st) != 0) continue;
    out[base::HexEncode(base::Sha256(*bytes))][{st.st_dev, st.st_ino}].push_back(entry.path());
  }
  return out;
}

// Everything below `dir`, relative to it, sorted; empty when it is missing.
std::vector<std::string> Below(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    out.push_back(std::filesystem::relative(it->path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Points the machine's sources at their roots, signs it in, enables sync
// and runs its daemon until the artifact backup settles: every artifact
// verified, the same count twice in a row.
bool BackUpUntilSettled(ScratchMachine& a, CloudStandinProcess& cloud,
                        const std::vector<std::pair<std::string, std::string>>& sources) {
  for (const auto& [type, root] : sources) {
    Result r = a.Run({"sources", "set", type, "--path", root});
    EXPECT_EQ(r.status, 0) << type << ": " << r.out << r.err;
    if (r.status != 0) return false;
  }
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  EXPECT_EQ(enable.status, 0) << enable.out << enable.err;
  if (enable.status != 0) return false;
  const std::regex& settled = SettledBackupLine();
  std::string verified;
  for (int pass = 0; pass < 16; ++pass) {
    Result r = a.Run({"daemon", "start", "--once"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.status != 0) return false;
    std::smatch m;
    if (!std::regex_search(r.out, m, settled)) continue;
    if (m[1] == verified) return true;
    verified = m[1];
  }
  return false;
}

// A suite's machine A and its cloud, made once by the suite's
// SetUpTestSuite; a case runs only once A's backup has settled.
template <class Suite>
class BackedUpMachine : public ::testing::Test {
 protected:
  static void TearDownTestSuite() {
    a_.reset();
    cloud_.reset();
  }
  void SetUp() override { ASSERT_TRUE(ready_) << "A's backup failed"; }

  static inline std::unique_ptr<CloudStandinProcess> cloud_;
  static inline std::unique_ptr<ScratchMachine> a_;
  static inline Sessions on_a_;
  static inline bool ready_ = false;
};

class RestoreWorstE2E : public BackedUpMachine<RestoreWorstE2E> {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<CloudStandinProcess>(std::vector<std::string>{"--auto-approve"});
    a_ = std::make_unique<ScratchMachine>("a");
    const std::string project = a_->home() + "/.claude/projects/-home-dev-shop";
    for (int i = 0; i < kSessions; ++i) {
      const std::string uuid = fmt::format("{:08x}-3f4d-4e8a-9c1b-2d6f8a0e4c11", 0x5b0c7e00 + i);
      ASSERT_TRUE(base::MkdirAll(project).has_value());
      ASSERT_TRUE(
          base::WriteFile(project + "/" + uuid + ".jsonl", LongClaudeTranscript(uuid, kTurns))
              .has_value());
    }
    ASSERT_TRUE(base::MkdirAll(project + "/memory").has_value());
    ASSERT_TRUE(base::WriteFile(project + "/memory/deploy-notes.md",
                                "Deploy from the release branch only.\nMigrate billing first.\n")
                    .has_value());
    const std::string memories = a_->home() + "/.codex/memories";
    ASSERT_TRUE(base::MkdirAll(memories + "/shop").has_value());
    ASSERT_TRUE(base::WriteFile(memories + "/shop/release-steps.md",
                                "cwd: /home/dev/shop\nTag, then push the tag.\n")
                    .has_value());
    ready_ = BackUpUntilSettled(
        *a_, *cloud_, {{"claude_code", a_->home() + "/.claude/projects"}, {"codex", memories}});
    ASSERT_TRUE(ready_) << "A's backup never settled";
    on_a_ = SessionsAsSeen(a_->data());
    ASSERT_EQ(on_a_.size(), static_cast<size_t>(kSessions + 2));
  }
};

// The disk fills up while B's archive takes A's sessions (a file-size limit
// on the process stands in for it, below what the archive grows to): the
// restore names the file the disk refused and says to free space and run it
// again, never to pass the sessions over; doctor says what stopped it; with
// room again the next restore completes, and B holds what A holds.
TEST_F(RestoreWorstE2E, AFullDiskWhileApplyingNamesTheFileAndARerunEqualsA) {
  ScratchMachine b("b-full");
  b.Login(*cloud_);
  // B's archive is made while there is room.
  Result made = b.Run({"search", "anything"});
  ASSERT_TRUE(*base::Exists(b.data() + "/strovia.db")) << made.out << made.err;
  const std::string command =
      fmt::format("trap '' XFSZ; ulimit -f {}; exec \"$0\" \"$@\"", kFileSizeLimit / 512);
  Result full = RunProgram(
      "/bin/sh", {"-c", command, STROVIA_BINARY, "restore", "--data-dir", b.data()}, b.env());
  EXPECT_EQ(full.status, 1) << full.out << full.err;
  EXPECT_THAT(full.err, HasSubstr(": local_write_failed: write " + b.data() + "/strovia.db: "));
  EXPECT_THAT(full.err, HasSubstr("free space on this machine"));
  EXPECT_THAT(full.err, HasSubstr("run strovia restore again"));
  EXPECT_THAT(full.err, Not(HasSubstr("--partial")));
  EXPECT_THAT(full.err, Not(HasSubstr("restore_failed")));

  Result doctor = b.Run({"doctor"});
  EXPECT_THAT(doctor.out,
              ::testing::MatchesRegex("(.|\n)*\nrestore: stopped \\(manifest [^ ]+ failed with "
                                      "local_write_failed\\); free space on this machine and run "
                                      "strovia restore again to resume it\n(.|\n)*"));

  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  // The downloads of the stopped run are not fetched again.
  EXPECT_EQ(ResultCounts(again.out)["downloaded"], "0") << again.out;
  EXPECT_EQ(WithoutMemories(SessionsAsSeen(b.data())), WithoutMemories(on_a_));
  EXPECT_EQ(SessionsAsSeen(b.data()).size(), on_a_.size());
  doctor = b.Run({"doctor"});
  EXPECT_THAT(doctor.out, Not(HasSubstr("restore: stopped")));
}

// After a restore B's data directory holds the bytes of each of A's
// artifacts once (the verified download is the preserved copy, and a
// session's restored copy is that file under a second name), keeps no blob
// store it was not asked for, and no lock file of the run.
TEST_F(RestoreWorstE2E, BHoldsEachArtifactsBytesOnce) {
  ScratchMachine b("b-once");
  b.Login(*cloud_);
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_EQ(WithoutMemories(SessionsAsSeen(b.data())), WithoutMemories(on_a_));

  const auto files = FilesByDigest(b.data());
  const std::vector<std::string> digests = cloud_->ArtifactDigests();
  ASSERT_EQ(digests.size(), static_cast<size_t>(kSessions + 2));
  for (const std::string& digest : digests) {
    auto it = files.find(digest);
    ASSERT_NE(it, files.end()) << digest;
    EXPECT_EQ(it->second.size(), 1u) << ::testing::PrintToString(it->second);
  }
  EXPECT_FALSE(*base::Exists(b.data() + "/blobs"));
  // Of the run's locks only the one every restore waits on stays.
  EXPECT_THAT(Below(b.data() + "/restore-staging"),
              ::testing::ElementsAre("artifacts", "locks", "locks/apply.lock"));
}

// A cloud whose manifest names ids that would leave their place: each entry
// is passed over with a note that names it, before anything of it is
// downloaded or written, and B's archive holds no id outside the rules.
TEST_F(RestoreWorstE2E, AManifestWithIdsThatLeaveTheirPlaceStoresNothing) {
  const struct {
    const char* field;
    const char* prefix;
  } cases[] = {
      {"sessionId", "../../EVIL/"},
      {"artifactId", "../"},
      {"sourceSessionId", "../../"},
      {"machineId", "evil/../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    ScratchMachine b(std::string("b-hostile-") + c.field);
    b.Login(*cloud_);
    cloud_->RewriteNextManifest(c.field, c.prefix);
    Result r = b.Run({"restore"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ResultCounts(r.out)["sessions"], "0") << r.out;
    EXPECT_EQ(ResultCounts(r.out)["downloaded"], "0") << r.out;
    EXPECT_THAT(r.err, HasSubstr(": manifest_id_invalid; the cloud's manifest names it by an id "
                                 "this archive does not take\n"));
    EXPECT_TRUE(SessionsAsSeen(b.data()).empty());
    EXPECT_TRUE(std::filesystem::is_empty(b.data() + "/restored-source-artifacts"));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(b.path("")))
      EXPECT_THAT(entry.path().string(), Not(HasSubstr("EVIL")));
  }
}

// A restore killed while a parser holds a copy of a session's files: an
// OpenCode session of the older storage, which is read back from the files
// that its backup's snapshot writes out.
class RestoreKilledE2E : public BackedUpMachine<RestoreKilledE2E> {
 protected:
  static void SetUpTestSuite() {
    cloud_ = std::make_unique<CloudStandinProcess>(std::vector<std::string>{"--auto-approve"});
    a_ = std::make_unique<ScratchMachine>("a");
    const std::string home = a_->home();
    const std::string project = home + "/.claude/projects/-home-dev-shop";
    const std::string uuid = "5b0c7e2a-3f4d-4e8a-9c1b-2d6f8a0e4c11";
    const std::string storage = home + "/.local/share/opencode/storage";
    for (const auto& [path, text] : std::vector<std::pair<std::string, std::string>>{
             {project + "/" + uuid + ".jsonl", LongClaudeTranscript(uuid, 3)},
             {storage + "/project/p1.json", R"({"id":"p1","worktree":"/work/app"})"},
             {storage + "/session/p1/s1.json",
              R"({"id":"s1","title":"Speed up startup","version":"0.3.1",)"
              R"("time":{"created":1700000000,"updated":1700000500000}})"},
             {storage + "/message/s1/m1.json",
              R"({"id":"m1","role":"user","time":{"created":1700000100},)"
              R"("parts":[{"type":"text","text":"profile the startup path"}]})"},
             {storage + "/message/s1/m2.json",
              R"({"id":"m2","role":"assistant","time":{"created":1700000200}})"},
             {storage + "/part/m2/a.json",
              R"({"type":"text","text":"Startup now lazy-loads plugins."})"},
         }) {
      ASSERT_TRUE(base::MkdirAll(std::filesystem::path(path).parent_path().string()).has_value());
      ASSERT_TRUE(base::WriteFile(path, text).has_value()) << path;
    }
    ready_ = BackUpUntilSettled(*a_, *cloud_,
                                {{"claude_code", home + "/.claude/projects"},
                                 {"opencode", home + "/.local/share/opencode"}});
    ASSERT_TRUE(ready_) << "A's backup never settled";
    on_a_ = SessionsAsSeen(a_->data());
    ASSERT_EQ(on_a_.size(), 2u);
  }
};

// The run is killed while the parser's copy of the OpenCode session is on
// disk: that copy lies in the restore's own staging, never in the system's
// temporary directory, and the next restore completes the archive and
// leaves nothing of the killed run behind (no copy, no lock of it).
TEST_F(RestoreKilledE2E, TheNextRestoreRemovesWhatAKilledOneLeft) {
  ScratchMachine b("b-killed");
  b.Login(*cloud_);
  const std::string tmp = b.path("tmp");
  ASSERT_TRUE(base::MkdirAll(tmp).has_value());
  b.env().Set("TMPDIR", tmp);
  const std::string point = "opencodelegacy.replay.after_materialize";
  const std::string crash_dir = b.path("crash");
  Env crashing = b.env();
  crashing.Set("STROVIA_TEST_CRASH_POINT", point).Set("STROVIA_TEST_CRASH_DIR", crash_dir);
  {
    Process killed({"restore", "--data-dir", b.data()}, crashing);
    ASSERT_TRUE(testsupport::WaitUntil([&] { return *base::Exists(crash_dir + "/ready"); },
                                       std::chrono::seconds(120)))
        << "never reached " << point;
    killed.Signal(SIGKILL);
    killed.Wait();
  }
  EXPECT_THAT(Below(tmp), ::testing::IsEmpty());
  const std::vector<std::string> staged = Below(b.data() + "/restore-staging");
  EXPECT_TRUE(std::any_of(staged.begin(), staged.end(),
                          [](const std::string& p) { return p.ends_with("/m1.json"); }))
      << "the killed run's copy of the session: " << ::testing::PrintToString(staged);

  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(SessionsAsSeen(b.data()), on_a_);
  EXPECT_THAT(Below(tmp), ::testing::IsEmpty());
  EXPECT_THAT(Below(b.data() + "/restore-staging"),
              ::testing::ElementsAre("artifacts", "locks", "locks/apply.lock"));
}

}  // namespace restore_worst
}  // namespace strovia::e2e
