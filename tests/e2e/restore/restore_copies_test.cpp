// A session held in more than one copy comes back as what its source holds
// now: machine A's Codex transcript, cut and written on, then grown, is
// restored on machine B (twice, and read again by `reprocess`) and on a
// machine that first restores only its newest segment; B's own shorter copy
// adds nothing after `restore --conflict replace`; a session backed up by
// two machines whose copies differ restores on a third as both together.
// Ids travel as stored: two Codex sessions whose ids the entropy rule would
// take are synced and pulled.
#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/redact/redact.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

const std::string kCopiesUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

std::string CopiesRolloutPath(const ScratchMachine& m, const std::string& uuid) {
  return m.home() + "/.codex/sessions/2026/01/05/rollout-2026-01-05T09-00-00-" + uuid + ".jsonl";
}

void CopiesPut(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, bytes).has_value()) << path;
}

// Every session of an archive: its texts in order, checked against its
// counts.
struct CopiesSession {
  schema::Session session;
  std::vector<std::string> texts;
};
std::vector<CopiesSession> CopiesArchive(const std::string& data_dir) {
  std::vector<CopiesSession> out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  for (schema::Session& s : (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    CopiesSession c{.session = s, .texts = {}};
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      c.texts.push_back(m.Text);
    EXPECT_EQ(s.MessageCount, static_cast<int64_t>(c.texts.size()))
        << s.ID << ": the count follows the rows";
    out.push_back(std::move(c));
  }
  return out;
}

// Daemon passes until the uploader has nothing left on its way; false when
// this build's daemon does not back sources up.
bool CopiesDrain(ScratchMachine& m) {
  const std::regex& settled = SettledBackupLine();
  for (int pass = 0; pass < 12; ++pass) {
    Result r = m.Run({"daemon", "start", "--once"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (r.out.find("artifact backup: ") == std::string::npos) return false;
    if (pass > 0 && std::regex_search(r.out, settled)) return true;
  }
  ADD_FAILURE() << "uploads never settled";
  return true;
}

// The machine's one session equals A's: same id, same texts.
void ExpectHoldsAsA(ScratchMachine& m, const std::vector<CopiesSession>& on_a) {
  const std::vector<CopiesSession> got = CopiesArchive(m.data());
  ASSERT_EQ(got.size(), on_a.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].session.ID, on_a[i].session.ID);
    EXPECT_EQ(got[i].texts, on_a[i].texts);
  }
}

void ExpectRestored(const Result& r) {
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, HasSubstr(" conflicts=0 unavailable=0 partial=false ")) << r.out;
}

// The id of the source-backed artifact of the highest generation a preview
// lists.
std::string CopiesNewestArtifact(const std::string& preview) {
  const std::regex line("artifact: id=([^ ]+) generation=([0-9]+) ");
  std::string newest;
  long best = -1;
  for (auto it = std::sregex_iterator(preview.begin(), preview.end(), line);
       it != std::sregex_iterator(); ++it) {
    const long g = std::stol((*it)[2]);
    if (g > best) best = g, newest = (*it)[1];
  }
  return newest;
}

TEST(RestoreCopiesE2E, ACutAndGrownTranscriptComesBackAsAHoldsIt) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  const std::string rollout = CopiesRolloutPath(a, kCopiesUUID);
  CopiesPut(rollout, CodexRollout(kCopiesUUID, NumberedTexts("first", 1, 6)));
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
  if (!CopiesDrain(a)) GTEST_SKIP() << "daemon start --once does not back sources up";

  // Cut back to two messages and written on: the next upload starts at
  // byte 0.
  CopiesPut(rollout, CodexRollout(kCopiesUUID, {"first 1", "first 2", "after the cut 3",
                                                "after the cut 4", "after the cut 5"}));
  CopiesDrain(a);
  std::vector<CopiesSession> on_a = CopiesArchive(a.data());
  ASSERT_EQ(on_a.size(), 1u);
  ASSERT_EQ(on_a[0].texts.size(), 5u);

  ScratchMachine b("b");
  b.Login(cloud);
  ExpectRestored(b.Run({"restore"}));
  ExpectHoldsAsA(b, on_a);

  // A grows; B restores again over its own earlier restore.
  {
    auto text = base::ReadFile(rollout);
    ASSERT_TRUE(text.has_value());
    CopiesPut(rollout, *text + CodexRolloutLine(6, "grown 6") + CodexRolloutLine(7, "grown 7"));
  }
  CopiesDrain(a);
  on_a = CopiesArchive(a.data());
  ASSERT_EQ(on_a.at(0).texts.size(), 7u);
  ExpectRestored(b.Run({"restore"}));
  ExpectHoldsAsA(b, on_a);

  // Read again, the restored copy stays the session it was restored into.
  Result reprocessed = b.Run({"reprocess", "--source", "codex"});
  EXPECT_EQ(reprocessed.status, 0) << reprocessed.out << reprocessed.err;
  ExpectHoldsAsA(b, on_a);

  // The newest segment alone, then the whole backup.
  ScratchMachine c("c");
  c.Login(cloud);
  Result preview = c.Run({"restore", "--preview"});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  const std::string newest = CopiesNewestArtifact(preview.out);
  ASSERT_FALSE(newest.empty()) << preview.out;
  ExpectRestored(c.Run({"restore", "--artifact", newest}));
  ExpectRestored(c.Run({"restore"}));
  ExpectHoldsAsA(c, on_a);
  ExpectRestored(c.Run({"restore"}));
  ExpectHoldsAsA(c, on_a);
}

TEST(RestoreCopiesE2E, AReplacingRestoreSurvivesBsNextCapturePass) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  CopiesPut(CopiesRolloutPath(a, kCopiesUUID),
            CodexRollout(kCopiesUUID, NumberedTexts("line", 1, 6)));
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
  if (!CopiesDrain(a)) GTEST_SKIP() << "daemon start --once does not back sources up";
  const std::vector<CopiesSession> on_a = CopiesArchive(a.data());
  ASSERT_EQ(on_a.size(), 1u);

  // B holds a shorter copy of the same session, captured here.
  ScratchMachine b("b");
  CopiesPut(CopiesRolloutPath(b, kCopiesUUID),
            CodexRollout(kCopiesUUID, NumberedTexts("line", 1, 2)));
  Result captured = b.Run({"daemon", "start", "--once"});
  ASSERT_EQ(captured.status, 0) << captured.out << captured.err;
  ASSERT_EQ(CopiesArchive(b.data()).at(0).texts.size(), 2u);

  b.Login(cloud);
  Result refused = b.Run({"restore"});
  EXPECT_THAT(refused.out + refused.err, HasSubstr("conflict"));
  Result replaced = b.Run({"restore", "--conflict", "replace"});
  ASSERT_EQ(replaced.status, 0) << replaced.out << replaced.err;
  ExpectHoldsAsA(b, on_a);
  for (int pass = 0; pass < 2; ++pass) {
    Result r = b.Run({"daemon", "start", "--once"});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ExpectHoldsAsA(b, on_a);
  }
}

TEST(RestoreCopiesE2E, ASessionBackedUpByTwoMachinesRestoresOnAThird) {
  CloudStandinProcess cloud({"--auto-approve"});
  // The two machines' copies went on differently after the second message:
  // each backup holds messages the other does not.
  const std::vector<std::pair<const char*, std::vector<std::string>>> machines = {
      {"a1", NumberedTexts("line", 1, 4)},
      {"a2", {"line 1", "line 2", "elsewhere 3", "elsewhere 4", "elsewhere 5"}},
  };
  std::string session_id;
  for (const auto& [name, texts] : machines) {
    SCOPED_TRACE(name);
    ScratchMachine m(name);
    CopiesPut(CopiesRolloutPath(m, kCopiesUUID), CodexRollout(kCopiesUUID, texts));
    m.Login(cloud);
    Result enable = m.Run({"sync", "enable", "--confirm"});
    ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
    if (!CopiesDrain(m)) GTEST_SKIP() << "daemon start --once does not back sources up";
    const std::vector<CopiesSession> held = CopiesArchive(m.data());
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(held[0].texts, texts);
    session_id = held[0].session.ID;
  }
  ScratchMachine c("c");
  c.Login(cloud);
  Result preview = c.Run({"restore", "--preview"});
  ASSERT_EQ(preview.status, 0) << preview.out << preview.err;
  ASSERT_THAT(preview.out, HasSubstr("source_backed=2 ")) << "one backup from each machine";
  ExpectRestored(c.Run({"restore"}));
  std::vector<CopiesSession> on_c = CopiesArchive(c.data());
  ASSERT_EQ(on_c.size(), 1u);
  EXPECT_EQ(on_c[0].session.ID, session_id);
  EXPECT_THAT(on_c[0].texts,
              ::testing::UnorderedElementsAre("line 1", "line 2", "line 3", "line 4", "elsewhere 3",
                                              "elsewhere 4", "elsewhere 5"));

  // A second restore changes nothing: the same rows under the same ids.
  auto rows = [&] {
    std::vector<std::string> out;
    auto store = sqlite::Store::Open(c.data() + "/strovia.db");
    EXPECT_TRUE(store.has_value());
    if (!store) return out;
    for (const schema::Message& m :
         (*store)->ListMessages(session_id).value_or(std::vector<schema::Message>{}))
      out.push_back(fmt::format("{} {} {}", m.ID, m.Seq, m.Text));
    return out;
  };
  const std::vector<std::string> before = rows();
  ExpectRestored(c.Run({"restore"}));
  EXPECT_EQ(rows(), before);
  EXPECT_EQ(CopiesArchive(c.data()).at(0).texts, on_c[0].texts);
  // Each restored copy read again brings the other along.
  Result reprocessed = c.Run({"reprocess", "--source", "codex"});
  EXPECT_EQ(reprocessed.status, 0) << reprocessed.out << reprocessed.err;
  EXPECT_EQ(rows(), before);
}

// Ids reach the cloud as stored: two Codex sessions whose ids the entropy
// rule would take keep them in the sync records, and both pull back.
TEST(RestoreCopiesE2E, TwoHighEntropyCodexIdsSyncAndPull) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  const std::vector<std::string> uuids = {"Zq7xK2pL9mV4nR8sT1wY6bC3dF5gH0jE",
                                          "Mn4Bv8Cx2Zl6Kj9Hg3Fd7Sa1Qw5Er0Ty"};
  for (const std::string& uuid : uuids) {
    ASSERT_NE(redact::RedactStandard(uuid), uuid) << "the entropy rule takes this id";
    const std::string file = a.path(uuid + ".jsonl");
    CopiesPut(file, CodexRollout(uuid, {"hello " + uuid.substr(0, 4), "hi"}));
    Result r = a.Run({"import", "--source", "codex", "--path", file});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  const std::vector<CopiesSession> on_a = CopiesArchive(a.data());
  ASSERT_EQ(on_a.size(), 2u);
  a.Login(cloud);
  for (std::vector<std::string> step : {std::vector<std::string>{"sync", "enable", "--confirm"},
                                        {"sync", "plan"},
                                        {"sync", "run"}}) {
    Result r = a.Run(step);
    ASSERT_EQ(r.status, 0) << step[1] << ": " << r.out << r.err;
  }
  std::string records;
  for (const auto& batch : cloud.Requests("records.batches")) records += batch.Body;
  for (const CopiesSession& s : on_a) {
    EXPECT_THAT(records, HasSubstr("\"id\":\"" + s.session.ID + "\""));
    EXPECT_THAT(records, HasSubstr("\"sourceSessionId\":\"" + s.session.SourceSessionID + "\""));
  }
  EXPECT_THAT(records, ::testing::Not(HasSubstr("REDACTED:high_entropy_token")));

  ScratchMachine b("b");
  b.Login(cloud);
  for (const CopiesSession& s : on_a) {
    Result pulled = b.Run({"pull", s.session.ID});
    ASSERT_EQ(pulled.status, 0) << pulled.out << pulled.err;
    EXPECT_THAT(pulled.out, MatchesRegex("pulled session=" + s.session.ID + " .* messages=2 .*\n"));
  }
  const std::vector<CopiesSession> on_b = CopiesArchive(b.data());
  ASSERT_EQ(on_b.size(), on_a.size());
  for (size_t i = 0; i < on_a.size(); ++i) {
    EXPECT_EQ(on_b[i].session.ID, on_a[i].session.ID);
    EXPECT_EQ(on_b[i].session.SourceSessionID, on_a[i].session.SourceSessionID);
    EXPECT_EQ(on_b[i].texts, on_a[i].texts);
  }
}

}  // namespace
}  // namespace strovia::e2e
