// Restores that select part of a backup, as a user with several machines
// makes them: machine A backs a Codex session up in three generations, and
// a second machine restores one generation, an activity window, a backup
// that lost a generation, ids the backup does not hold, a download the
// storage throttles, and a session whose cloud record arrives after it was
// first restored. Each run's exit status agrees with what it restored, and
// whatever it leaves out is named on standard error (and in the local API's
// answer).
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/base/files.h"
#include "core/base/time.h"
#include "core/store/sqlite/store.h"
#include "tests/e2e/api_process.h"
#include "tests/e2e/cloud_e2e.h"
#include "tests/e2e/codex_rollout.h"

namespace strovia::e2e {
namespace restore_selection {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kUUID = "0194a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a91";

// Every session of an archive by id: its message texts in order.
std::map<std::string, std::vector<std::string>> Texts(const std::string& data_dir) {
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
  }
  return out;
}

// The artifact ids a preview lists, by generation.
std::map<int, std::string> Generations(ScratchMachine& m) {
  Result preview = m.Run({"restore", "--preview"});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  std::map<int, std::string> out;
  const std::regex line("artifact: id=([^ ]+) generation=([0-9]+) ");
  for (auto it = std::sregex_iterator(preview.out.begin(), preview.out.end(), line);
       it != std::sregex_iterator(); ++it)
    out[std::stoi((*it)[2])] = (*it)[1];
  return out;
}

// Machine A with a session backed up in three generations, two messages
// each; `between` runs before the second generation's backup.
class RestoreSelectionE2E : public ::testing::Test {
 protected:
  void BackUpThreeGenerations(const std::function<void()>& between = {}) {
    PutFile(CodexRolloutIn(a_.home(), kUUID), CodexRollout(kUUID, NumberedTexts("turn", 1, 2)));
    ASSERT_TRUE(DrainBackup(a_, cloud_));
    if (between) between();
    for (int g = 2; g <= 3; ++g) {
      auto text = base::ReadFile(CodexRolloutIn(a_.home(), kUUID));
      ASSERT_TRUE(text.has_value());
      PutFile(CodexRolloutIn(a_.home(), kUUID),
              *text + CodexRolloutLine(2 * g - 1, fmt::format("turn {}", 2 * g - 1)) +
                  CodexRolloutLine(2 * g, fmt::format("turn {}", 2 * g)));
      ASSERT_TRUE(DrainBackup(a_, cloud_));
    }
  }
  std::vector<std::string> All() const { return NumberedTexts("turn", 1, 6); }

  CloudStandinProcess cloud_{{"--auto-approve"}};
  ScratchMachine a_{"a"};
};

// The newest generation alone brings the two it continues: the session
// comes back whole. The older ones selected afterwards change nothing and
// say why.
TEST_F(RestoreSelectionE2E, ANewerGenerationAloneBringsWhatItContinues) {
  BackUpThreeGenerations();
  ScratchMachine b("b");
  b.Login(cloud_);
  const std::map<int, std::string> ids = Generations(b);
  ASSERT_EQ(ids.size(), 3u);

  Result newest = b.Run({"restore", "--artifact", ids.at(3)});
  ASSERT_EQ(newest.status, 0) << newest.out << newest.err;
  EXPECT_EQ(ResultCounts(newest.out)["partial"], "false") << newest.out;
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, All());

  for (int g : {2, 1}) {
    SCOPED_TRACE(g);
    Result older = b.Run({"restore", "--artifact", ids.at(g)});
    EXPECT_EQ(older.status, 0) << older.out << older.err;
    EXPECT_EQ(ResultCounts(older.out)["skipped"], "1") << older.out;
    EXPECT_THAT(older.err, HasSubstr(fmt::format("restore skipped artifact {}", ids.at(g))));
    EXPECT_THAT(older.err,
                HasSubstr(": already_restored (the archive holds generation 3 of its session)"));
    EXPECT_EQ(Texts(b.data()).begin()->second, All());
  }
}

// An activity window that begins at the second generation, through the
// local API: the session comes back whole, and the answer says nothing was
// left out.
TEST_F(RestoreSelectionE2E, AnActivityWindowThroughTheAPIRestoresTheWholeSession) {
  std::string from;
  BackUpThreeGenerations([&] { from = base::FormatRFC3339Nano(base::Now().UTC()).value_or(""); });
  ASSERT_FALSE(from.empty());
  ScratchMachine b("b");
  b.Login(cloud_);
  ApiProcess api(b.data(), b.env());
  ASSERT_TRUE(api.WaitUntilServing());
  auto c = LocalClient(api.port());
  c->set_read_timeout(120, 0);
  auto res = c->Post("/api/backup-restore", api.Bearer(),
                     R"({"scope":{"activityFrom":")" + from + R"("}})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("partial":false)")) << res->body;
  EXPECT_THAT(res->body, HasSubstr(R"("skipped":[])")) << res->body;
  api.Terminate();
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, All());
}

// A backup that lost its second generation: without --partial the run
// fails, names the generation and leaves the session out; with it, the
// first generation is restored and the run says partial.
TEST_F(RestoreSelectionE2E, AMissingGenerationFailsUnlessPartialIsAsked) {
  BackUpThreeGenerations();
  ScratchMachine b("b");
  b.Login(cloud_);
  cloud_.RewriteNextManifest("dropGeneration", "2");
  Result strict = b.Run({"restore"});
  EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
  EXPECT_THAT(strict.err, HasSubstr("generation_missing (generation 2 is not in the backup; what "
                                    "follows it is left out)"));
  EXPECT_THAT(strict.err, HasSubstr("--partial"));
  EXPECT_THAT(strict.out, Not(HasSubstr("restore complete")));
  EXPECT_TRUE(Texts(b.data()).empty());

  cloud_.RewriteNextManifest("dropGeneration", "2");
  Result partial = b.Run({"restore", "--partial"});
  EXPECT_EQ(partial.status, 0) << partial.out << partial.err;
  EXPECT_EQ(ResultCounts(partial.out)["partial"], "true") << partial.out;
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, NumberedTexts("turn", 1, 2));
}

// The cloud answers the manifest request 503 once: asked again at the
// pull's pace, the restore goes through. Answering 503 throughout, the
// failure names what the cloud answered, not the network.
TEST_F(RestoreSelectionE2E, ABusyCloudIsAskedAgainAndNamedByWhatItAnswered) {
  BackUpThreeGenerations();
  ScratchMachine b("b");
  b.Login(cloud_);
  cloud_.StatusFault("restores.create", 503, "", true, 1);
  Result once = b.Run({"restore"});
  EXPECT_EQ(once.status, 0) << once.out << once.err;
  const auto restored = Texts(b.data());
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_THAT(restored.begin()->second, ::testing::UnorderedElementsAreArray(All()));

  ScratchMachine c("c");
  c.Login(cloud_);
  cloud_.StatusFault("restores.create", 503, "", true, 50);
  Result busy = c.Run({"restore"});
  EXPECT_EQ(busy.status, 1) << busy.out;
  EXPECT_THAT(busy.err, HasSubstr("restore failed at Cloud access or persistence: "
                                  "control_unavailable: the cloud answered 503 on every try; run "
                                  "strovia restore again later\n"));
  EXPECT_THAT(busy.err, Not(HasSubstr("network")));
}

// Ids the backup does not hold: a selection of nothing fails and names
// them; one that holds some fails without --partial and with it restores
// the rest and names what it lacked. The preview names them too, and marks
// what a run would skip.
TEST_F(RestoreSelectionE2E, IdsTheBackupLacksAreNamedAndNeverASuccess) {
  BackUpThreeGenerations();
  ScratchMachine b("b");
  b.Login(cloud_);
  const std::map<int, std::string> ids = Generations(b);
  ASSERT_EQ(ids.size(), 3u);

  const struct {
    std::vector<std::string> args;
    const char* named;
  } nothing[] = {
      {{"--machine", "machine_unknown"}, "machine machine_unknown"},
      {{"--artifact", "art_99999"}, "artifact art_99999"},
      {{"--session", "session_unknown"}, "session session_unknown"},
      // There is no rest to keep: --partial changes nothing.
      {{"--session", "session_unknown", "--partial"}, "session session_unknown"},
      {{"--machine", "machine_unknown", "--partial"}, "machine machine_unknown"},
  };
  for (const auto& c : nothing) {
    SCOPED_TRACE(c.named);
    std::vector<std::string> args = {"restore"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Result r = b.Run(args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(
        r.err, HasSubstr(fmt::format("nothing in the backup matches the selection ({})", c.named)));
    EXPECT_THAT(r.err, Not(HasSubstr("restore the rest")));
    EXPECT_THAT(r.out, Not(HasSubstr("restore complete")));
    EXPECT_TRUE(Texts(b.data()).empty());
  }

  const std::string some = ids.at(3) + ",art_99999";
  Result strict = b.Run({"restore", "--artifact", some});
  EXPECT_EQ(strict.status, 1) << strict.out << strict.err;
  EXPECT_THAT(strict.err, HasSubstr("art_99999: not_in_backup"));
  EXPECT_TRUE(Texts(b.data()).empty());

  Result preview = b.Run({"restore", "--preview", "--artifact", some});
  EXPECT_EQ(preview.status, 0) << preview.out << preview.err;
  EXPECT_THAT(preview.out, HasSubstr("not in backup: artifact=art_99999\n"));

  Result partial = b.Run({"restore", "--partial", "--artifact", some});
  EXPECT_EQ(partial.status, 0) << partial.out << partial.err;
  EXPECT_EQ(ResultCounts(partial.out)["partial"], "true") << partial.out;
  EXPECT_THAT(partial.err, HasSubstr("restore skipped artifact art_99999: not_in_backup"));
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, All());

  Result held = b.Run({"restore", "--preview"});
  EXPECT_EQ(held.status, 0) << held.out << held.err;
  for (const auto& [g, id] : ids)
    EXPECT_THAT(held.out, HasSubstr(fmt::format("artifact: id={} generation={} ", id, g)));
  const std::regex skipped("artifact: id=[^\n]* skip=already_restored\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(held.out.begin(), held.out.end(), skipped),
                          std::sregex_iterator()),
            3)
      << held.out;
}

// The same ids through the local API: a selection the backup cannot serve
// is a request the route cannot serve (400, never a missing route's 404)
// and says so; under allowPartial the rest comes back and the answer names
// what was left out.
TEST_F(RestoreSelectionE2E, TheAPIAnswersASelectionTheBackupLacksAsABadRequest) {
  BackUpThreeGenerations();
  ScratchMachine b("b");
  b.Login(cloud_);
  const std::map<int, std::string> ids = Generations(b);
  ASSERT_EQ(ids.size(), 3u);
  ApiProcess api(b.data(), b.env());
  ASSERT_TRUE(api.WaitUntilServing());
  auto c = LocalClient(api.port());
  c->set_read_timeout(120, 0);
  auto post = [&](const std::string& scope) {
    return c->Post("/api/backup-restore", api.Bearer(), R"({"scope":)" + scope + "}",
                   "application/json");
  };

  const struct {
    std::string scope;
    const char* says;
  } refused[] = {
      {R"({"machineIds":["machine_unknown"]})", "nothing in the backup matches the selection"},
      {R"({"artifactIds":["art_99999"]})", "nothing in the backup matches the selection"},
      {R"({"artifactIds":[")" + ids.at(3) + R"(","art_99999"]})", "art_99999: not_in_backup"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.scope);
    auto res = post(r.scope);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400) << res->body;
    EXPECT_THAT(res->body, HasSubstr("Local restore could not be applied: ")) << res->body;
    EXPECT_THAT(res->body, HasSubstr(r.says)) << res->body;
  }
  EXPECT_TRUE(Texts(b.data()).empty());

  auto partial =
      post(R"({"artifactIds":[")" + ids.at(3) + R"(","art_99999"],"allowPartial":true})");
  ASSERT_TRUE(partial);
  EXPECT_EQ(partial->status, 200) << partial->body;
  EXPECT_THAT(partial->body, HasSubstr(R"("partial":true)")) << partial->body;
  EXPECT_THAT(partial->body, HasSubstr(R"({"artifactId":"art_99999","code":"not_in_backup"})"))
      << partial->body;
  api.Terminate();
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, All());
}

// Storage that asks for a later try (429) is asked again within the run.
TEST_F(RestoreSelectionE2E, ADownloadRefusedWithA429IsAskedAgain) {
  PutFile(CodexRolloutIn(a_.home(), kUUID), CodexRollout(kUUID, NumberedTexts("turn", 1, 2)));
  ASSERT_TRUE(DrainBackup(a_, cloud_));
  ScratchMachine b("b");
  b.Login(cloud_);
  const size_t before = cloud_.Count("storage.download");
  cloud_.StatusFault("storage.download", 429, "", false, 2);
  Result r = b.Run({"restore"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ResultCounts(r.out)["downloaded"], "1") << r.out;
  EXPECT_EQ(cloud_.Count("storage.download") - before, 3u);
  ASSERT_EQ(Texts(b.data()).size(), 1u);
  EXPECT_EQ(Texts(b.data()).begin()->second, NumberedTexts("turn", 1, 2));
}

// A memory and a Codex thread backed up by the daemon alone restore without
// the title and project the cloud's record holds; once A syncs its records,
// the next restore fills them in.
TEST_F(RestoreSelectionE2E, ATitleAndProjectTheRecordBringsLaterFillIn) {
  PlaceMemoryAndTitledThread(a_, kUUID);
  ASSERT_TRUE(DrainBackup(a_, cloud_));
  std::map<std::string, schema::Session> on_a;
  {
    auto store = sqlite::Store::Open(a_.data() + "/strovia.db");
    ASSERT_TRUE(store.has_value());
    const std::vector<schema::Session> sessions = (*store)->ListSessions().value();
    for (const schema::Session& s : sessions) on_a[s.ID] = s;
  }
  ASSERT_EQ(on_a.size(), 2u);

  ScratchMachine b("b");
  b.Login(cloud_);
  Result first = b.Run({"restore"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  Result synced = a_.Run({"sync", "run"});
  ASSERT_EQ(synced.status, 0) << synced.out << synced.err;
  Result again = b.Run({"restore"});
  ASSERT_EQ(again.status, 0) << again.out << again.err;

  auto store = sqlite::Store::Open(b.data() + "/strovia.db");
  ASSERT_TRUE(store.has_value());
  const auto on_b = (*store)->ListSessions().value();
  ASSERT_EQ(on_b.size(), 2u);
  for (const schema::Session& s : on_b) {
    SCOPED_TRACE(s.ID);
    ASSERT_TRUE(on_a.contains(s.ID));
    EXPECT_EQ(s.Title, on_a[s.ID].Title);
    EXPECT_EQ(s.ProjectPath, on_a[s.ID].ProjectPath);
    EXPECT_EQ((*store)->ListMessages(s.ID).value().size(),
              static_cast<size_t>(on_a[s.ID].MessageCount));
  }
}

}  // namespace restore_selection
}  // namespace strovia::e2e
