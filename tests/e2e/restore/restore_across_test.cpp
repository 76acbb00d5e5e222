// Restore across machines and selections, as users with several machines
// meet it: two machines whose home has the same path (the same user name,
// or a home copied to a new laptop and grown there) both back up one Codex
// session and a third restores both machines' messages; a selection after a
// whole restore adds and never removes; a backup that lost a generation
// restores what is whole and says what it lacks; and each result line
// counts distinct sessions and what the run changed.
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace restore_across {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAreArray;

const std::string kUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a77";
const std::string kOtherUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a78";

std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

void Append(const std::string& path, const std::string& bytes) {
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text.has_value()) << path;
  PutFile(path, *text + bytes);
}

// Every session of an archive by id: its message texts in order, checked
// against its count.
std::map<std::string, std::vector<std::string>> Archive(const std::string& data_dir) {
  std::map<std::string, std::vector<std::string>> out;
  auto store = sqlite::Store::Open(data_dir + "/strovia.db");
  EXPECT_TRUE(store.has_value()) << data_dir;
  if (!store) return out;
  for (const schema::Session& s :
       (*store)->ListSessions().value_or(std::vector<schema::Session>{})) {
    std::vector<std::string>& texts = out[s.ID];
    for (const schema::Message& m :
         (*store)->ListMessages(s.ID).value_or(std::vector<schema::Message>{}))
      texts.push_back(m.Text);
    EXPECT_EQ(s.MessageCount, static_cast<int64_t>(texts.size())) << s.ID;
  }
  return out;
}

// The source-backed artifacts a preview lists: id to generation and machine.
struct Listed {
  std::string id, machine;
  int generation = 0;
};
std::vector<Listed> Artifacts(ScratchMachine& m) {
  Result preview = m.Run({"restore", "--preview"});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  std::vector<Listed> out;
  const std::regex line("artifact: id=([^ ]+) generation=([0-9]+) source=[^ ]+ machine=([^ ]+) ");
  for (auto it = std::sregex_iterator(preview.out.begin(), preview.out.end(), line);
       it != std::sregex_iterator(); ++it)
    out.push_back(Listed{(*it)[1], (*it)[3], std::stoi((*it)[2])});
  return out;
}

// Two machines whose home has one path back up the same session, each
// with messages of its own; a third restores both machines' messages.
TEST(RestoreAcrossE2E, TwoMachinesWithOneHomePathBothBackUpAndAThirdRestoresBoth) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  ScratchMachine b("b");
  b.env().Set("HOME", a.home());  // the same user name on both
  const std::string rollout = CodexRolloutIn(a.home(), kUUID);

  PutFile(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  ASSERT_TRUE(DrainBackup(a, cloud));
  PutFile(rollout, CodexRollout(kUUID, Joined(NumberedTexts("line", 1, 2),
                                              NumberedTexts("elsewhere", 3, 5))));
  ASSERT_TRUE(DrainBackup(b, cloud));
  Result doctor = b.Run({"doctor"});
  EXPECT_THAT(doctor.out, Not(HasSubstr("idempotency_conflict")));

  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  const auto on_c = Archive(c.data());
  ASSERT_EQ(on_c.size(), 1u);
  EXPECT_THAT(on_c.begin()->second,
              UnorderedElementsAreArray(
                  Joined(NumberedTexts("line", 1, 4), NumberedTexts("elsewhere", 3, 5))));
}

// A home copied to a new laptop with its session, which goes on growing
// there: a restore on a third machine holds the first machine's messages
// and the growth.
TEST(RestoreAcrossE2E, ACopiedHomeThatGoesOnGrowingRestoresWhole) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  ScratchMachine b("b");
  b.env().Set("HOME", a.home());  // the copy keeps the home's path
  const std::string rollout = CodexRolloutIn(a.home(), kUUID);

  PutFile(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  ASSERT_TRUE(DrainBackup(a, cloud));
  ASSERT_TRUE(DrainBackup(b, cloud));
  Append(rollout, CodexRolloutLine(5, "grown 5") + CodexRolloutLine(6, "grown 6"));
  ASSERT_TRUE(DrainBackup(b, cloud));

  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out, HasSubstr(" partial=false ")) << restored.out;
  const auto on_c = Archive(c.data());
  ASSERT_EQ(on_c.size(), 1u);
  EXPECT_THAT(on_c.begin()->second, UnorderedElementsAreArray(Joined(NumberedTexts("line", 1, 4),
                                                                     {"grown 5", "grown 6"})));
}

// After a whole restore of a session two machines backed up, a restore of
// either machine's newest segment alone adds nothing and removes nothing;
// the restored copies stay whole, so that reprocess reads them back.
TEST(RestoreAcrossE2E, ASelectionAfterAWholeRestoreRemovesNothing) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a1("a1");
  ScratchMachine a2("a2");
  PutFile(CodexRolloutIn(a1.home(), kUUID), CodexRollout(kUUID, NumberedTexts("line", 1, 4)));
  ASSERT_TRUE(DrainBackup(a1, cloud));
  Append(CodexRolloutIn(a1.home(), kUUID),
         CodexRolloutLine(5, "grown 5") + CodexRolloutLine(6, "grown 6"));
  ASSERT_TRUE(DrainBackup(a1, cloud));
  PutFile(
      CodexRolloutIn(a2.home(), kUUID),
      CodexRollout(kUUID, Joined(NumberedTexts("line", 1, 2), NumberedTexts("elsewhere", 3, 5))));
  ASSERT_TRUE(DrainBackup(a2, cloud));
  Append(CodexRolloutIn(a2.home(), kUUID), CodexRolloutLine(6, "later 6"));
  ASSERT_TRUE(DrainBackup(a2, cloud));
  const std::vector<std::string> all =
      Joined(Joined(NumberedTexts("line", 1, 4), {"grown 5", "grown 6"}),
             {"elsewhere 3", "elsewhere 4", "elsewhere 5", "later 6"});

  ScratchMachine c("c");
  c.Login(cloud);
  Result whole = c.Run({"restore"});
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  ASSERT_EQ(Archive(c.data()).size(), 1u);
  ASSERT_THAT(Archive(c.data()).begin()->second, UnorderedElementsAreArray(all));

  // The newest generation of each machine, selected alone.
  std::map<std::string, Listed> newest;
  for (const Listed& l : Artifacts(c))
    if (l.generation > newest[l.machine].generation) newest[l.machine] = l;
  ASSERT_EQ(newest.size(), 2u);
  for (const auto& [machine, l] : newest) {
    SCOPED_TRACE(machine);
    ASSERT_GT(l.generation, 1);
    Result selected = c.Run({"restore", "--artifact", l.id});
    EXPECT_EQ(selected.status, 0) << selected.out << selected.err;
    EXPECT_THAT(Archive(c.data()).begin()->second, UnorderedElementsAreArray(all));
  }
  Result reprocessed = c.Run({"reprocess", "--source", "codex"});
  EXPECT_EQ(reprocessed.status, 0) << reprocessed.out << reprocessed.err;
  EXPECT_THAT(Archive(c.data()).begin()->second, UnorderedElementsAreArray(all));
}

// A backup whose manifest lacks a generation, restored with --partial: the
// generations before the gap are restored and counted, nothing after it;
// the result says partial and standard error names the missing generation.
// Without its first generation, the session is not restored from its
// middle.
TEST(RestoreAcrossE2E, AChainWithAGapRestoresWhatIsWholeAndSaysSo) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  const std::string rollout = CodexRolloutIn(a.home(), kUUID);
  PutFile(rollout, CodexRollout(kUUID, NumberedTexts("line", 1, 3)));
  ASSERT_TRUE(DrainBackup(a, cloud));
  Append(rollout, CodexRolloutLine(4, "second 4"));
  ASSERT_TRUE(DrainBackup(a, cloud));
  Append(rollout, CodexRolloutLine(5, "third 5"));
  ASSERT_TRUE(DrainBackup(a, cloud));

  const struct {
    const char* dropped;
    std::vector<std::string> held;
    const char* restored;
  } cases[] = {
      {"2", NumberedTexts("line", 1, 3), "1"},
      {"1", {}, "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("without generation ") + c.dropped);
    ScratchMachine b(std::string("b-") + c.dropped);
    b.Login(cloud);
    cloud.RewriteNextManifest("dropGeneration", c.dropped);
    Result r = b.Run({"restore", "--partial"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(ResultCounts(r.out)["partial"], "true") << r.out;
    EXPECT_EQ(ResultCounts(r.out)["raw_source_files_restored"], c.restored) << r.out;
    EXPECT_THAT(r.err, HasSubstr(fmt::format(": generation_missing (generation {} is not in the "
                                             "backup; what follows it is left out)",
                                             c.dropped)))
        << r.err;
    const auto held = Archive(b.data());
    if (c.held.empty()) {
      EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
    } else {
      ASSERT_EQ(held.size(), 1u);
      EXPECT_EQ(held.begin()->second, c.held);
    }
  }
}

// Two sessions backed up by three machines restore as two sessions, and a
// rerun that changes nothing says so.
TEST(RestoreAcrossE2E, ResultLinesCountDistinctSessionsAndWhatTheRunChanged) {
  CloudStandinProcess cloud({"--auto-approve"});
  std::vector<std::string> first, second;
  for (const char* name : {"m1", "m2", "m3"}) {
    SCOPED_TRACE(name);
    ScratchMachine m(name);
    const std::vector<std::string> own = {fmt::format("from {}", name)};
    PutFile(CodexRolloutIn(m.home(), kUUID), CodexRollout(kUUID, Joined({"hello"}, own)));
    PutFile(CodexRolloutIn(m.home(), kOtherUUID), CodexRollout(kOtherUUID, Joined({"again"}, own)));
    ASSERT_TRUE(DrainBackup(m, cloud));
  }
  ScratchMachine c("c");
  c.Login(cloud);
  Result restored = c.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const auto on_c = Archive(c.data());
  ASSERT_EQ(on_c.size(), 2u);
  int64_t messages = 0;
  for (const auto& [id, texts] : on_c) {
    EXPECT_EQ(texts.size(), 4u) << id << ": " << ::testing::PrintToString(texts);
    messages += static_cast<int64_t>(texts.size());
  }
  EXPECT_EQ(ResultCounts(restored.out)["sessions"], "2") << restored.out;
  EXPECT_EQ(ResultCounts(restored.out)["messages"], std::to_string(messages)) << restored.out;

  Result again = c.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(ResultCounts(again.out)["sessions"], "0") << again.out;
  EXPECT_EQ(ResultCounts(again.out)["messages"], "0") << again.out;
  EXPECT_EQ(Archive(c.data()), on_c);
}

// A memory restored from A's backup and the same memory file on B hold
// its text once between them.
TEST(RestoreAcrossE2E, ARestoredMemoryBesideTheSameLocalFileIsOneMessage) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  const std::string note = "cwd: /home/dev/shop\nTag, then push the tag.\n";
  const std::string relative = "/.codex/memories/shop/release-steps.md";
  PutFile(a.home() + relative, note);
  Result set = a.Run({"sources", "set", "codex", "--path", a.home() + "/.codex/memories"});
  ASSERT_EQ(set.status, 0) << set.out << set.err;
  ASSERT_TRUE(DrainBackup(a, cloud));

  ScratchMachine b("b");
  b.Login(cloud);
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  ASSERT_EQ(Archive(b.data()).size(), 1u);
  PutFile(b.home() + relative, note);
  Result imported = b.Run({"import", "--source", "codex", "--path", b.home() + relative});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  const auto on_b = Archive(b.data());
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_THAT(on_b.begin()->first, HasSubstr(":memory:"));
  EXPECT_EQ(on_b.begin()->second,
            std::vector<std::string>{"cwd: /home/dev/shop\nTag, then push the tag."});
}

// A heading-less memory and a titled Codex thread backed up on A come back
// on B with the title, project and memory path they had on A; the cloud's
// record of each is read once.
TEST(RestoreAcrossE2E, ARestoredMemoryAndCodexThreadKeepTheirTitleAndProject) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  PlaceMemoryAndTitledThread(a, kUUID);
  ASSERT_TRUE(DrainBackup(a, cloud));
  Result synced = a.Run({"sync", "run"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  std::map<std::string, schema::Session> on_a;
  {
    auto store = sqlite::Store::Open(a.data() + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    const auto sessions = (*store)->ListSessions().value();
    for (const schema::Session& s : sessions) on_a[s.ID] = s;
  }
  ASSERT_EQ(on_a.size(), 2u);

  ScratchMachine b("b");
  b.Login(cloud);
  const size_t reads_before = cloud.Count("records.snapshot");
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  auto store = sqlite::Store::Open(b.data() + "/strovia.db");
  ASSERT_TRUE(store.has_value());
  const auto on_b = (*store)->ListSessions().value();
  ASSERT_EQ(on_b.size(), 2u);
  for (const schema::Session& s : on_b) {
    SCOPED_TRACE(s.ID);
    ASSERT_TRUE(on_a.contains(s.ID));
    const schema::Session& was = on_a[s.ID];
    EXPECT_FALSE(was.Title.empty());
    EXPECT_EQ(s.Title, was.Title);
    EXPECT_EQ(s.ProjectPath, was.ProjectPath);
    if (s.ID.find(":memory:") != std::string::npos) {
      EXPECT_EQ(s.Title, "release-steps");
      EXPECT_EQ(s.ProjectPath, "/home/dev/shop");
    } else {
      EXPECT_EQ(s.Title, "Ship the release");
    }
  }
  EXPECT_EQ(cloud.Count("records.snapshot") - reads_before, 2u);
}

// Without the cloud's record of a session the restore goes on as before.
TEST(RestoreAcrossE2E, ARestoreWithoutTheSessionRecordRestoresTheFile) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  PutFile(CodexRolloutIn(a.home(), kUUID), CodexRollout(kUUID, {"hello", "there"}));
  ASSERT_TRUE(DrainBackup(a, cloud));
  ScratchMachine b("b");
  b.Login(cloud);
  const size_t reads_before = cloud.Count("records.snapshot");
  Result restored = b.Run({"restore"});
  ASSERT_EQ(restored.status, 0) << restored.out << restored.err;
  const auto on_b = Archive(b.data());
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b.begin()->second, (std::vector<std::string>{"hello", "there"}));
  EXPECT_LE(cloud.Count("records.snapshot") - reads_before, 1u);
}

// A manifest that names a restored session with its id in capitals leaves
// the session as it is and refuses the other spelling by its id.
TEST(RestoreAcrossE2E, ASessionIDInCapitalsIsRefusedByName) {
  CloudStandinProcess cloud({"--auto-approve"});
  ScratchMachine a("a");
  PutFile(CodexRolloutIn(a.home(), kUUID), CodexRollout(kUUID, {"hello", "there"}));
  ASSERT_TRUE(DrainBackup(a, cloud));
  ScratchMachine b("b");
  b.Login(cloud);
  Result first = b.Run({"restore"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  cloud.RewriteNextManifest("upperCaseSessionId", "");
  Result restored = b.Run({"restore", "--partial"});
  EXPECT_EQ(restored.status, 0) << restored.out << restored.err;
  EXPECT_THAT(restored.out + restored.err, Not(HasSubstr("UNIQUE")));
  const auto on_b = Archive(b.data());
  ASSERT_EQ(on_b.size(), 1u);
  EXPECT_EQ(on_b.begin()->second, (std::vector<std::string>{"hello", "there"}));
  std::string upper = on_b.begin()->first;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // The refused spelling is named, and it is not the one the archive holds.
  const std::string held = on_b.begin()->first;
  const std::smatch named = [&] {
    std::smatch m;
    std::regex_search(restored.err, m, std::regex("session ([^ ]+): conflict"));
    return m;
  }();
  ASSERT_EQ(named.size(), 2u) << restored.err;
  const std::string refused = named[1];
  EXPECT_NE(refused, held);
  EXPECT_EQ(upper, [&] {
    std::string u = refused;
    for (char& ch : u) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return u;
  }());
}

}  // namespace restore_across
}  // namespace strovia::e2e
