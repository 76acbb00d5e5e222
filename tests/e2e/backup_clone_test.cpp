// Two data directories with one machine id: machine A's home and data
// directory copied whole to another computer (here a second data directory
// that reads the same home path), both still in use, both going on with one
// Codex session in their own way. The copy that the cloud refuses takes an
// id of its own and says so, nothing is refused forever, and a third
// machine restores what both copies wrote.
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
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace backup_clone {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::string kUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4ab1";

std::string Rollout(const std::string& home) {
  return home + "/.codex/sessions/2026/01/05/rollout-2026-01-05T09-00-00-" + kUUID + ".jsonl";
}

void Put(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(base::WriteFile(path, bytes).has_value()) << path;
}

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Daemon passes until nothing is on its way, blocked or retrying; false
// (with the last pass's report) when that never comes.
::testing::AssertionResult Settled(ScratchMachine& m) {
  const std::regex settled(
      "artifact backup: state=[a-z_]+ planned=0 hashing=0 uploading=0 confirming=0 "
      "verified=[1-9][0-9]* blocked=0 retrying=0");
  std::string last;
  for (int pass = 0; pass < 12; ++pass) {
    Result r = m.Run({"daemon", "start", "--once"});
    if (r.status != 0) return ::testing::AssertionFailure() << r.out << r.err;
    last = r.out + r.err;
    if (pass > 0 && std::regex_search(r.out, settled)) return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "the backup never settled:\n" << last;
}

// The message texts of the archive's one session.
std::vector<std::string> OnlySession(const std::string& data_dir) {
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return {};
  const auto sessions = (*store)->ListSessions().value_or(std::vector<schema::Session>{});
  EXPECT_EQ(sessions.size(), 1u);
  if (sessions.size() != 1) return {};
  std::vector<std::string> texts;
  for (const schema::Message& m :
       (*store)->ListMessages(sessions[0].ID).value_or(std::vector<schema::Message>{}))
    texts.push_back(m.Text);
  return texts;
}

TEST(BackupCloneE2E, TwoDataDirectoriesCopiedFromOneBothBackUpWhole) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  ScratchMachine b("b");
  b.env().Set("HOME", a.home());  // the copy's home has the same path
  const std::string rollout = Rollout(a.home());

  Put(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
  ASSERT_TRUE(Settled(a));

  // The whole data directory, login and machine identity included.
  std::filesystem::remove_all(b.data());
  std::filesystem::copy(a.data(), b.data(), std::filesystem::copy_options::recursive);
  ASSERT_EQ(b.MachineID(), a.MachineID());
  const std::string shared = a.MachineID();

  // The copy goes on with the session first, then A in its own way.
  const std::vector<std::string> on_b = Joined(NumberedTexts("line", 1, 4), {"copy 5", "copy 6"});
  Put(rollout, CodexRollout(kUUID, on_b));
  ASSERT_TRUE(Settled(b));
  const std::vector<std::string> on_a =
      Joined(NumberedTexts("line", 1, 4), {"original 5", "original 6"});
  Put(rollout, CodexRollout(kUUID, on_a));
  // The refusal fails a pass; the next goes on under the new id, which the
  // cloud does not know yet.
  Result refused = a.Run({"daemon", "start", "--once"});
  EXPECT_THAT(refused.err, HasSubstr("idempotency_conflict")) << refused.out;
  for (int pass = 0; pass < 2; ++pass) (void)a.Run({"daemon", "start", "--once"});

  // A found out: it backs up under an id of its own and says so.
  EXPECT_NE(a.MachineID(), shared);
  EXPECT_EQ(b.MachineID(), shared);
  Result doctor = a.Run({"doctor"});
  EXPECT_THAT(doctor.out, HasSubstr("machine identity: new id since "));
  EXPECT_THAT(doctor.out, HasSubstr("another copy of this data directory backs up as " + shared));
  EXPECT_THAT(doctor.out, HasSubstr("sign it in with strovia login"));
  Result status = a.Run({"daemon", "status"});
  EXPECT_THAT(status.out, HasSubstr("backs up as " + a.MachineID() + " from now on"));

  // Signed in as itself, it settles: nothing stays refused.
  a.Login(cloud);
  Result again = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  ASSERT_TRUE(Settled(a));
  Result after = a.Run({"doctor"});
  EXPECT_THAT(after.out, Not(HasSubstr("last error: idempotency_conflict")));

  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  EXPECT_THAT(OnlySession(c.data()), UnorderedElementsAreArray(Joined(on_a, {"copy 5", "copy 6"})));
}

}  // namespace backup_clone
}  // namespace strovia::e2e
