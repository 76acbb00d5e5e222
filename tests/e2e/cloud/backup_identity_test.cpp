// Two data directories with one machine id: machine A's home and data
// directory copied whole to another computer (here a second data directory
// that reads the same home path), both still in use, both going on with one
// Codex session in their own way. The copy that the cloud refuses takes an
// id of its own and says so, nothing is refused forever, and a third
// machine restores what both copies wrote.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/context.h"
#include "core/base/files.h"
#include "core/base/time.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace backup_clone {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

const std::string kUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4ab1";

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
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

// The message texts of each session of the archive, sorted.
std::vector<std::vector<std::string>> SortedSessions(const std::string& data_dir) {
  std::vector<std::vector<std::string>> out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  for (const schema::Session& s :
       (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    std::vector<std::string>& texts = out.emplace_back();
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      texts.push_back(m.Text);
    std::sort(texts.begin(), texts.end());
  }
  return out;
}

TEST(BackupCloneE2E, TwoDataDirectoriesCopiedFromOneBothBackUpWhole) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  ScratchMachine b("b");
  b.env().Set("HOME", a.home());  // the copy's home has the same path
  const std::string rollout = CodexRolloutIn(a.home(), kUUID);

  PutFile(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  a.Login(cloud);
  Result enable = a.Run({"sync", "enable", "--confirm"});
  ASSERT_EQ(enable.status, 0) << enable.out << enable.err;
  ASSERT_TRUE(BackupSettles(a));

  // The whole data directory, login and machine identity included.
  std::filesystem::remove_all(b.data());
  std::filesystem::copy(a.data(), b.data(), std::filesystem::copy_options::recursive);
  ASSERT_EQ(b.MachineID(), a.MachineID());
  const std::string shared = a.MachineID();

  // The copy goes on with the session first, then A in its own way.
  const std::vector<std::string> on_b = Joined(NumberedTexts("line", 1, 4), {"copy 5", "copy 6"});
  PutFile(rollout, CodexRollout(kUUID, on_b));
  ASSERT_TRUE(BackupSettles(b));
  const std::vector<std::string> on_a =
      Joined(NumberedTexts("line", 1, 4), {"original 5", "original 6"});
  PutFile(rollout, CodexRollout(kUUID, on_a));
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
  ASSERT_TRUE(BackupSettles(a));
  Result after = a.Run({"doctor"});
  EXPECT_THAT(after.out, Not(HasSubstr("last error: idempotency_conflict")));

  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  EXPECT_THAT(OnlySession(c.data()), UnorderedElementsAreArray(Joined(on_a, {"copy 5", "copy 6"})));
}

// Until `done` holds, asking again every 200 ms; false after `limit`.
template <typename F>
bool Eventually(F done, base::Duration limit) {
  const base::Time until = base::Now().Add(limit);
  for (;;) {
    if (done()) return true;
    if (base::Now().After(until)) return false;
    (void)base::Context::Background().Sleep(200 * base::kMillisecond);
  }
}

// Whether the cloud got a request of `endpoint` that speaks for `machine`.
bool SentAs(CloudStandinProcess& cloud, const std::string& endpoint, const std::string& machine) {
  for (const LoggedCloudRequest& r : cloud.Requests(endpoint))
    if (r.Body.find("\"machineId\":\"" + machine + "\"") != std::string::npos) return true;
  return false;
}

// The same copies, with A's daemon running all along: the pass that meets
// the refusal gives A an id of its own, and the passes after it capture,
// upload and report under that id without a restart. Signed in as itself
// (the daemon still running), A backs up whole.
TEST(BackupCloneE2E, ARunningDaemonGoesOnUnderItsNewID) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  ScratchMachine b("b");
  b.env().Set("HOME", a.home());
  const std::string rollout = CodexRolloutIn(a.home(), kUUID);

  PutFile(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  a.Login(cloud);
  ASSERT_EQ(a.Run({"sync", "enable", "--confirm"}).status, 0);
  ASSERT_TRUE(BackupSettles(a));
  std::filesystem::remove_all(b.data());
  std::filesystem::copy(a.data(), b.data(), std::filesystem::copy_options::recursive);
  const std::string shared = a.MachineID();
  const std::vector<std::string> on_b = Joined(NumberedTexts("line", 1, 4), {"copy 5", "copy 6"});
  PutFile(rollout, CodexRollout(kUUID, on_b));
  ASSERT_TRUE(BackupSettles(b));
  const std::vector<std::string> on_a =
      Joined(NumberedTexts("line", 1, 4), {"original 5", "original 6"});
  PutFile(rollout, CodexRollout(kUUID, on_a));

  a.env().Set("STROVIA_UPLOAD_INTERVAL", "1s");
  Process daemon({"daemon", "start", "--poll-interval", "1s", "--data-dir", a.data()}, a.env());
  ASSERT_TRUE(Eventually([&] { return a.MachineID() != shared; }, 60 * base::kSecond));
  const std::string fresh = a.MachineID();

  // A session begun now is captured as the new id; the uploads and the
  // heartbeat speak for it too (the cloud refuses them: its login is the
  // old id's).
  const std::string later = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4ab2";
  PutFile(a.home() + "/.codex/sessions/2026/01/06/rollout-2026-01-06T09-00-00-" + later + ".jsonl",
          CodexRollout(later, {"zebracrossing after the new id"}));
  EXPECT_TRUE(Eventually(
      [&] {
        Result r = a.Run({"search", "zebracrossing", "--machine", fresh});
        return r.status == 0 && r.out.find("no results") == std::string::npos &&
               r.out.find("zebracrossing") != std::string::npos;
      },
      60 * base::kSecond));
  EXPECT_TRUE(
      Eventually([&] { return SentAs(cloud, "artifacts.initiate", fresh); }, 60 * base::kSecond));
  EXPECT_TRUE(Eventually([&] { return SentAs(cloud, "heartbeat", fresh); }, 60 * base::kSecond));

  // Doctor, daemon status and sync status give the same cause and way out.
  const std::string line = "machine identity: new id since ";
  const std::string way_out =
      "too, so this one backs up as " + fresh +
      " from now on; sign it in with strovia login and enable sync again (strovia sync enable "
      "--confirm), so that the cloud knows it\n";
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"doctor"}, {"daemon", "status"}, {"sync", "status"}}) {
    SCOPED_TRACE(command.front());
    Result r = a.Run(command);
    EXPECT_THAT(r.out, HasSubstr(line)) << r.out << r.err;
    EXPECT_THAT(r.out, HasSubstr("backs up as " + shared + " " + way_out));
    EXPECT_THAT(r.out, Not(HasSubstr("restart")));
  }

  // Signed in as itself, with the daemon still running, A settles.
  a.Login(cloud);
  ASSERT_EQ(a.Run({"sync", "enable", "--confirm"}).status, 0);
  const std::regex& settled = SettledBackupLine();
  std::string last;
  EXPECT_TRUE(Eventually(
      [&] {
        last = a.Run({"daemon", "status"}).out;
        return std::regex_search(last, settled) &&
               last.find("cloud heartbeat: ok\n") != std::string::npos;
      },
      90 * base::kSecond))
      << last;
  EXPECT_THAT(last, HasSubstr(line));
  EXPECT_THAT(last, Not(HasSubstr("sign it in")));
  daemon.Signal(SIGTERM);
  Result stopped = daemon.Stop(std::chrono::seconds(30));
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_THAT(stopped.out, HasSubstr("machine identity: capture and backup go on as " + fresh +
                                     " (in place of " + shared + ")\n"));

  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  std::vector<std::string> whole = Joined(on_a, {"copy 5", "copy 6"});
  std::sort(whole.begin(), whole.end());
  EXPECT_THAT(
      SortedSessions(c.data()),
      UnorderedElementsAre(whole, std::vector<std::string>{"zebracrossing after the new id"}));
}

}  // namespace backup_clone
}  // namespace strovia::e2e
