// A machine keeps its identity through a bad day: an archive lost, a data
// directory put back from an older copy. Its ledger learns what the cloud
// holds of it and goes on from there, sending nothing twice and telling of
// no other copy. Only two copies of one data directory that both go on
// backing up under its id (a home copied whole to another computer) are
// told apart, and then the copy that finds out says so and waits until a
// sign-in gives it an id of its own: both copies' last turns come back on a
// third machine.
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace backup_identity {

using ::testing::HasSubstr;
using ::testing::IsSupersetOf;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::string kUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4ab1";

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The message texts of every session of the archive.
std::vector<std::string> Texts(const std::string& data_dir) {
  std::vector<std::string> texts;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return texts;
  for (const schema::Session& s :
       (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      texts.push_back(m.Text);
  }
  return texts;
}

// No two artifacts of the cloud hold the same bytes.
::testing::AssertionResult NothingTwice(CloudStandinProcess& cloud) {
  const std::vector<std::string> digests = cloud.ArtifactDigests();
  std::set<std::string> distinct(digests.begin(), digests.end());
  if (distinct.size() == digests.size()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << digests.size() - distinct.size() << " of " << digests.size() << " artifacts held twice";
}

// What doctor, daemon status and sync status say, together.
std::string Told(ScratchMachine& m) {
  std::string all;
  for (const std::vector<std::string>& command :
       {std::vector<std::string>{"doctor"}, {"daemon", "status"}, {"sync", "status"}}) {
    Result r = m.Run(command);
    all += r.out + r.err;
  }
  return all;
}

void MoveArchiveAside(ScratchMachine& m) {
  for (const char* name : {"strovia.db", "strovia.db-wal", "strovia.db-shm"}) {
    const std::string path = m.data() + "/" + name;
    if (std::filesystem::exists(path)) std::filesystem::rename(path, m.path(name));
  }
}

// A restore of everything the account holds on a third machine.
std::vector<std::string> RestoredElsewhere(CloudStandinProcess& cloud) {
  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  return Texts(c.data());
}

class BackupIdentityE2E : public ::testing::Test {
 protected:
  BackupIdentityE2E() : cloud_({"--auto-approve"}), a_("a") {
    rollout_ = CodexRolloutIn(a_.home(), kUUID);
  }

  // The rollout holds `texts`, and a's backup settles on it.
  void Settle(const std::vector<std::string>& texts) {
    PutFile(rollout_, CodexRollout(kUUID, texts));
    ASSERT_TRUE(DrainBackup(a_, cloud_));
  }

  // The same machine, its id and no word of another copy.
  void ExpectOneMachine(const std::string& id) {
    EXPECT_EQ(a_.MachineID(), id);
    EXPECT_FALSE(std::filesystem::exists(a_.data() + "/machine-history.json"));
    const std::string told = Told(a_);
    EXPECT_THAT(told, Not(HasSubstr("another copy"))) << told;
    EXPECT_THAT(told, Not(HasSubstr("idempotency_conflict"))) << told;
    Result machines = a_.Run({"machines", "list"});
    ASSERT_EQ(machines.status, 0) << machines.err;
    EXPECT_EQ(std::count(machines.out.begin(), machines.out.end(), '\n'), 1) << machines.out;
    EXPECT_THAT(machines.out, HasSubstr(id + "\t"));
  }

  CloudStandinProcess cloud_;
  ScratchMachine a_;
  std::string rollout_;
};

// The archive goes (its own error tells the user to move it aside):
// machine.json stays, the ledger starts empty and numbers generations the
// cloud holds already. It learns them, sends none of them again, and goes on
// after the last one.
TEST_F(BackupIdentityE2E, ALostArchiveKeepsItsIDAndSendsNothingTwice) {
  Settle(NumberedTexts("line", 1, 4));
  Settle(NumberedTexts("line", 1, 6));
  const std::string id = a_.MachineID();
  const size_t held = cloud_.ArtifactDigests().size();
  ASSERT_EQ(held, 2u);

  MoveArchiveAside(a_);
  ASSERT_TRUE(BackupSettles(a_));
  EXPECT_EQ(cloud_.ArtifactDigests().size(), held) << "the cloud had every byte already";
  ExpectOneMachine(id);

  Settle(NumberedTexts("line", 1, 8));
  EXPECT_EQ(cloud_.ArtifactDigests().size(), held + 1) << "one segment for the new lines";
  EXPECT_TRUE(NothingTwice(cloud_));
  ExpectOneMachine(id);
  EXPECT_THAT(RestoredElsewhere(cloud_), UnorderedElementsAreArray(NumberedTexts("line", 1, 8)));
}

// The data directory is put back from a file copy one generation old: its
// ledger lacks the newest generation, which the cloud holds. Nothing of it
// is sent again, and the next lines follow it.
TEST_F(BackupIdentityE2E, ADataDirectoryPutBackOneGenerationOldGoesOn) {
  Settle(NumberedTexts("line", 1, 4));
  const std::string id = a_.MachineID();
  const std::string copy = a_.path("data-copy");
  std::filesystem::copy(a_.data(), copy, std::filesystem::copy_options::recursive);
  Settle(NumberedTexts("line", 1, 6));
  ASSERT_EQ(cloud_.ArtifactDigests().size(), 2u);

  std::filesystem::remove_all(a_.data());
  std::filesystem::rename(copy, a_.data());
  ASSERT_TRUE(BackupSettles(a_));
  EXPECT_EQ(cloud_.ArtifactDigests().size(), 2u) << "the cloud had every byte already";
  ExpectOneMachine(id);

  Settle(NumberedTexts("line", 1, 8));
  EXPECT_EQ(cloud_.ArtifactDigests().size(), 3u);
  EXPECT_TRUE(NothingTwice(cloud_));
  ExpectOneMachine(id);
  EXPECT_THAT(RestoredElsewhere(cloud_), UnorderedElementsAreArray(NumberedTexts("line", 1, 8)));
}

// Two copies of one data directory (a's copied whole to b, whose home has
// the same path), both going on with one Codex session in their own way.
// Each copy that meets the other's generation for the first time goes on
// after it; the copy that sees the other history grow since proves a
// second copy, says so, and waits. The id is not replaced until the user
// signs that copy in: then both back up whole, nothing twice.
TEST_F(BackupIdentityE2E, TwoCopiesGrowingApartAreToldAndNeitherLosesATurn) {
  Settle(NumberedTexts("line", 1, 4));
  ScratchMachine b("b");
  b.env().Set("HOME", a_.home());
  std::filesystem::remove_all(b.data());
  std::filesystem::copy(a_.data(), b.data(), std::filesystem::copy_options::recursive);
  const std::string shared = a_.MachineID();
  ASSERT_EQ(b.MachineID(), shared);

  const std::vector<std::string> on_a = Joined(NumberedTexts("line", 1, 4), {"original 5"});
  const std::vector<std::string> on_b = Joined(NumberedTexts("line", 1, 4), {"copy 5"});
  auto turn = [&](ScratchMachine& m, const std::vector<std::string>& texts) {
    PutFile(rollout_, CodexRollout(kUUID, texts));
    return BackupSettles(m);
  };
  ASSERT_TRUE(turn(b, on_b));
  ASSERT_TRUE(turn(a_, on_a)) << "a meets b's generation for the first time and goes on";
  ASSERT_TRUE(turn(b, Joined(on_b, {"copy 6"})));
  EXPECT_EQ(a_.MachineID(), shared);
  EXPECT_EQ(b.MachineID(), shared);

  // b's history grew since a first saw it: a second copy, proven.
  PutFile(rollout_, CodexRollout(kUUID, Joined(on_a, {"original 6"})));
  Result found = a_.Run({"daemon", "start", "--once"});
  EXPECT_THAT(found.err, HasSubstr("machine_id_shared")) << found.out;
  Result waits = a_.Run({"daemon", "start", "--once"});
  EXPECT_EQ(waits.status, 0) << waits.out << waits.err;
  EXPECT_THAT(waits.out, HasSubstr(" skipped=machine_id_shared\n"));
  EXPECT_EQ(a_.MachineID(), shared) << "never replaced without the user";
  const std::string told = Told(a_);
  EXPECT_THAT(told, HasSubstr("machine identity: another copy of this data directory backs up as " +
                              shared + " too (found "));
  EXPECT_THAT(told, HasSubstr("this copy's uploads wait: sign it in with strovia login, which "
                              "gives it an id of its own"));
  EXPECT_THAT(Told(b), Not(HasSubstr("another copy")));

  // The one step the message names.
  Result login = a_.Run({"login", "--endpoint", cloud_.url()});
  ASSERT_EQ(login.status, 0) << login.out << login.err;
  const std::string own = a_.MachineID();
  EXPECT_NE(own, shared);
  EXPECT_THAT(login.out,
              HasSubstr("machine identity: this copy of the data directory backs up as " + own +
                        " from now on; the other copy keeps " + shared + "\n"));
  ASSERT_EQ(a_.Run({"sync", "enable", "--confirm"}).status, 0);
  ASSERT_TRUE(BackupSettles(a_));
  EXPECT_THAT(Told(a_), HasSubstr("so this one backs up as " + own + " from now on"));
  PutFile(rollout_, CodexRollout(kUUID, Joined(on_b, {"copy 6"})));
  ASSERT_TRUE(BackupSettles(b));
  EXPECT_EQ(b.MachineID(), shared);

  EXPECT_TRUE(NothingTwice(cloud_));
  EXPECT_THAT(RestoredElsewhere(cloud_), IsSupersetOf({"original 6", "copy 6"}));
}

}  // namespace backup_identity
}  // namespace strovia::e2e
